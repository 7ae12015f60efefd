#pragma once

// Media frame encryption with a shared key, in the frame format the media server's clients read:
// the codec header stays in the clear, the rest is sealed with AES-128-GCM and followed by the IV
// and a two-byte trailer (IV length, key index).
//
//   auto cryptor = FrameCryptor::from_shared_key("the room's media key");   // or the error text
//   std::vector<std::uint8_t> sealed = cryptor->seal_h264(access_unit);     // Annex B in and out
//   auto plain = cryptor->open_h264(sealed);                                 // nullopt: not ours
//
// The key is derived from the shared key's bytes with PBKDF2-HMAC-SHA-256 (salt
// "LKFrameEncryptionKey", 100,000 rounds), as every client of a room derives it. For H.264 the
// clear header runs up to and including the first two bytes of the first slice NAL unit, with its
// start codes written as four bytes (the form the receiving depacketiser rebuilds); the sealed part
// is escaped against start codes so the packetiser keeps it one NAL unit. IVs are never repeated
// under one key: a random prefix fixed per cryptor and a counter.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tovik_app {

class FrameCryptor {
 public:
  static std::expected<std::unique_ptr<FrameCryptor>, std::string> from_shared_key(std::string_view shared_key);

  // An access unit without a slice NAL unit comes back unchanged (nothing to protect).
  std::vector<std::uint8_t> seal_h264(std::span<const std::uint8_t> access_unit);
  std::optional<std::vector<std::uint8_t>> open_h264(std::span<const std::uint8_t> sealed) const;

  static constexpr std::size_t iv_length = 12;
  static constexpr std::uint8_t key_index = 0;

 private:
  explicit FrameCryptor(const std::array<std::uint8_t, 16>& key);

  std::array<std::uint8_t, 16> key_;
  std::array<std::uint8_t, 4> iv_prefix_{};
  std::mutex counter_mutex_;
  std::uint64_t counter_ = 0;
};

// Pieces of the H.264 framing, exposed for tests.
namespace h264 {

// Offsets of the NAL units (the byte after each start code); nullopt for data before the first.
std::optional<std::vector<std::size_t>> nal_offsets(std::span<const std::uint8_t> stream);
// The clear header's length: two bytes into the first slice (types 1 and 5); nullopt without one.
std::optional<std::size_t> clear_header_length(std::span<const std::uint8_t> stream);
std::vector<std::uint8_t> with_long_start_codes(std::span<const std::uint8_t> header);
std::vector<std::uint8_t> escape(std::span<const std::uint8_t> data);
std::vector<std::uint8_t> unescape(std::span<const std::uint8_t> data);
// Between length-prefixed NAL units (4-byte sizes, as h264parse writes "avc") and Annex B with
// 4-byte start codes. The packetiser is fed "avc": from Annex B it would drop a sealed frame's last
// byte (the key index 0) as trailing zero padding.
std::optional<std::vector<std::uint8_t>> annex_b_from_avc(std::span<const std::uint8_t> avc);
std::optional<std::vector<std::uint8_t>> avc_from_annex_b(std::span<const std::uint8_t> stream);

}  // namespace h264

}  // namespace tovik_app
