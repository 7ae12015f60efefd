#include "server/base/image_size.hpp"

#include <algorithm>
#include <cstddef>

namespace tovik {
namespace {

// Reads little- and big-endian integers at an offset; nothing past the end.
class Bytes {
 public:
  explicit Bytes(std::string_view bytes) : bytes_(bytes) {}

  std::size_t size() const { return bytes_.size(); }
  bool has(std::size_t offset, std::size_t count) const {
    return offset <= bytes_.size() && count <= bytes_.size() - offset;
  }
  std::uint32_t byte(std::size_t offset) const { return static_cast<unsigned char>(bytes_[offset]); }
  std::uint32_t little(std::size_t offset, std::size_t count) const {
    std::uint32_t value = 0;
    for (std::size_t i = count; i-- > 0;) value = (value << 8) | byte(offset + i);
    return value;
  }
  std::uint32_t big(std::size_t offset, std::size_t count) const {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < count; ++i) value = (value << 8) | byte(offset + i);
    return value;
  }
  bool text_at(std::size_t offset, std::string_view text) const {
    return has(offset, text.size()) && bytes_.substr(offset, text.size()) == text;
  }

 private:
  std::string_view bytes_;
};

std::optional<ImageSize> png_size(const Bytes& in) {
  // Signature, then the IHDR chunk: length, type, width, height.
  if (!in.has(0, 24) || !in.text_at(12, "IHDR")) return std::nullopt;
  return ImageSize{in.big(16, 4), in.big(20, 4)};
}

// Skips a run of data sub-blocks (a size byte, that many bytes, ... up to a size of 0); the offset
// after it, or nothing when the run is cut short.
std::optional<std::size_t> skip_sub_blocks(const Bytes& in, std::size_t at) {
  while (in.has(at, 1)) {
    const std::size_t length = in.byte(at);
    ++at;
    if (length == 0) return at;
    at += length;
  }
  return std::nullopt;
}

std::size_t colour_table_bytes(std::uint32_t packed) {
  return (packed & 0x80) != 0 ? 3u << ((packed & 7) + 1) : 0;
}

std::optional<ImageSize> gif_size(const Bytes& in) {
  if (!in.has(0, 13)) return std::nullopt;
  ImageSize size{in.little(6, 2), in.little(8, 2)};
  std::size_t at = 13 + colour_table_bytes(in.byte(10));
  // Every frame descriptor is read, because a frame may lie beyond the logical screen and a decoder
  // then makes room for it; the frames' pixel data is skipped, not decoded.
  while (in.has(at, 1)) {
    const std::uint32_t introducer = in.byte(at);
    if (introducer == 0x3B) break;  // trailer
    if (introducer == 0x21) {       // extension: label, then sub-blocks
      if (!in.has(at, 2)) break;
      auto next = skip_sub_blocks(in, at + 2);
      if (!next) break;
      at = *next;
    } else if (introducer == 0x2C) {  // image descriptor
      if (!in.has(at, 10)) break;
      const std::uint32_t left = in.little(at + 1, 2);
      const std::uint32_t top = in.little(at + 3, 2);
      size.width = std::max(size.width, left + in.little(at + 5, 2));
      size.height = std::max(size.height, top + in.little(at + 7, 2));
      at += 10 + colour_table_bytes(in.byte(at + 9)) + 1;  // the LZW code size byte follows
      auto next = skip_sub_blocks(in, at);
      if (!next) break;
      at = *next;
    } else {
      break;
    }
  }
  return size;
}

bool is_frame_header(std::uint32_t marker) {
  // SOF0 to SOF15, less DHT (C4), JPG (C8) and DAC (CC), which share the range.
  return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

std::optional<ImageSize> jpeg_size(const Bytes& in) {
  if (!in.has(0, 2) || in.byte(0) != 0xFF || in.byte(1) != 0xD8) return std::nullopt;
  std::size_t at = 2;
  while (in.has(at, 2)) {
    if (in.byte(at) != 0xFF) return std::nullopt;
    const std::uint32_t marker = in.byte(at + 1);
    if (marker == 0xFF) {  // fill byte
      ++at;
      continue;
    }
    at += 2;
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) continue;  // no length follows
    if (marker == 0xD9 || marker == 0xDA || !in.has(at, 2)) return std::nullopt;  // end or scan data first
    const std::size_t length = in.big(at, 2);
    if (length < 2) return std::nullopt;
    if (is_frame_header(marker)) {
      if (!in.has(at, 7)) return std::nullopt;
      return ImageSize{in.big(at + 5, 2), in.big(at + 3, 2)};
    }
    at += length;
  }
  return std::nullopt;
}

std::optional<ImageSize> webp_size(const Bytes& in) {
  if (!in.text_at(0, "RIFF") || !in.text_at(8, "WEBP")) return std::nullopt;
  if (in.text_at(12, "VP8X")) {  // extended: the canvas, 24-bit sizes less one
    if (!in.has(24, 6)) return std::nullopt;
    return ImageSize{in.little(24, 3) + 1, in.little(27, 3) + 1};
  }
  if (in.text_at(12, "VP8L")) {  // lossless: a signature byte, then 14-bit sizes less one
    if (!in.has(20, 5) || in.byte(20) != 0x2F) return std::nullopt;
    const std::uint32_t bits = in.little(21, 4);
    return ImageSize{(bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1};
  }
  if (in.text_at(12, "VP8 ")) {  // lossy: frame tag, start code, 14-bit sizes
    if (!in.has(20, 10) || in.byte(23) != 0x9D || in.byte(24) != 0x01 || in.byte(25) != 0x2A) return std::nullopt;
    return ImageSize{in.little(26, 2) & 0x3FFF, in.little(28, 2) & 0x3FFF};
  }
  return std::nullopt;
}

}  // namespace

std::optional<ImageSize> image_size(std::string_view bytes, std::string_view content_type) {
  const Bytes in(bytes);
  if (content_type == "image/png") return png_size(in);
  if (content_type == "image/gif") return gif_size(in);
  if (content_type == "image/jpeg") return jpeg_size(in);
  if (content_type == "image/webp") return webp_size(in);
  return std::nullopt;
}

}  // namespace tovik
