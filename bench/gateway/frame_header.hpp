#pragma once

// The header of one WebSocket frame at the front of a byte buffer, read by the bench's lean
// receivers and its bare broadcast server alike.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tovik::bench {

struct FrameHeader {
  unsigned opcode = 0;
  bool masked = false;
  std::uint64_t length = 0;  // of the payload
  std::size_t size = 0;      // of the header, the mask included
};

// Nothing while the buffer does not yet hold the whole header.
inline std::optional<FrameHeader> read_frame_header(std::string_view data) {
  if (data.size() < 2) return std::nullopt;
  FrameHeader header;
  header.opcode = static_cast<unsigned char>(data[0]) & 0x0F;
  header.masked = (static_cast<unsigned char>(data[1]) & 0x80) != 0;
  header.length = static_cast<unsigned char>(data[1]) & 0x7F;
  header.size = 2;
  if (header.length == 126) {
    if (data.size() < 4) return std::nullopt;
    header.length = (std::uint64_t(static_cast<unsigned char>(data[2])) << 8) | static_cast<unsigned char>(data[3]);
    header.size = 4;
  } else if (header.length == 127) {
    if (data.size() < 10) return std::nullopt;
    header.length = 0;
    for (int i = 0; i < 8; ++i) header.length = (header.length << 8) | static_cast<unsigned char>(data[2 + i]);
    header.size = 10;
  }
  if (header.masked) header.size += 4;
  if (data.size() < header.size) return std::nullopt;
  return header;
}

}  // namespace tovik::bench
