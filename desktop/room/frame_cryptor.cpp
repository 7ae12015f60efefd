/*
 * Encrypts H.264 access units with AES-128-GCM, leaving the bytes up to the first slice's start
 * readable, and decrypts them again. seal_h264 splits the unit at clear_header_length,
 * authenticates the header, encrypts the rest, appends tag, IV and trailer, and escapes that tail.
 * open_h264 undoes the steps in reverse, taking the IV from the frame itself. The h264 functions
 * keep no state; after creation a cryptor changes only its counter, under a mutex.
 */
#include "desktop/room/frame_cryptor.hpp"

#include <algorithm>

#include <openssl/evp.h>
#include <openssl/rand.h>

namespace tovik_app {
namespace {

constexpr std::string_view salt = "LKFrameEncryptionKey";
constexpr int pbkdf2_rounds = 100'000;
constexpr std::size_t tag_length = 16;

using Cipher = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// The low five bits are the NAL unit type: 0x65 gives 5 (an IDR slice) and 0x41 gives 1 (a non-IDR
// slice).
bool is_slice(std::uint8_t nal_header) {
  const unsigned type = nal_header & 0x1f;
  return type == 1 || type == 5;
}

// One routine for both directions: the tag is written when sealing and read when opening. The out
// buffer needs room for in.size() bytes.
bool gcm(bool seal, const std::array<std::uint8_t, 16>& key, std::span<const std::uint8_t> iv,
         std::span<const std::uint8_t> aad, std::span<const std::uint8_t> in, std::uint8_t* out, std::uint8_t* tag) {
  Cipher ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int length = 0;
  // The cipher is set first without key or IV, because the IV length must be known before the IV
  // is loaded. The final -1 keeps the direction already chosen.
  if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, nullptr, nullptr, seal ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()), nullptr) != 1 ||
      EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key.data(), iv.data(), -1) != 1) {
    return false;
  }
  // A null output marks the input as authenticated but not encrypted; it has to go in before the
  // body.
  if (!aad.empty() && EVP_CipherUpdate(ctx.get(), nullptr, &length, aad.data(), static_cast<int>(aad.size())) != 1) {
    return false;
  }
  if (!in.empty() && EVP_CipherUpdate(ctx.get(), out, &length, in.data(), static_cast<int>(in.size())) != 1) {
    return false;
  }
  // The expected tag must be set before the final call, which does the comparison. By then the
  // plaintext is already in out, so a caller must discard it when this returns false.
  if (!seal && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, tag_length, tag) != 1) return false;
  if (EVP_CipherFinal_ex(ctx.get(), out + in.size(), &length) != 1) return false;
  return !seal || EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, tag_length, tag) == 1;
}

}  // namespace

namespace h264 {

// For 00 00 00 01 67 42 00 00 01 65 the result is 4 and 9. An offset equals the stream's size when
// a start code ends the data, so check it before reading there.
std::optional<std::vector<std::size_t>> nal_offsets(std::span<const std::uint8_t> s) {
  std::vector<std::size_t> offsets;
  const std::size_t n = s.size();
  std::size_t i = 0;
  bool first = true;
  while (i + 2 < n) {
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
      if (first) {
        // Leading zeros are accepted, which lets a four-byte start code through.
        for (std::size_t k = 0; k < i; ++k) {
          if (s[k] != 0) return std::nullopt;  // bytes before the first start code
        }
        first = false;
      }
      i += 3;
      offsets.push_back(i);
      continue;
    }
    ++i;
  }
  if (first) return std::nullopt;
  return offsets;
}

std::optional<std::size_t> clear_header_length(std::span<const std::uint8_t> stream) {
  auto offsets = nal_offsets(stream);
  if (!offsets) return std::nullopt;
  for (std::size_t offset : *offsets) {
    if (offset < stream.size() && is_slice(stream[offset])) {
      // The minimum covers a slice cut off after its header byte: with offset 9 in 10 bytes the
      // length is 10, not 11.
      return std::min(offset + 2, stream.size());
    }
  }
  return std::nullopt;
}

std::vector<std::uint8_t> with_long_start_codes(std::span<const std::uint8_t> d) {
  std::vector<std::uint8_t> out;
  out.reserve(d.size() + 8);
  for (std::size_t i = 0; i < d.size(); ++i) {
    // A code already preceded by a zero is left alone: 00 00 01 67 gains a zero, 00 00 00 01 67
    // does not.
    const bool short_code = i + 2 < d.size() && d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1 &&
                            (i == 0 || d[i - 1] != 0);
    if (short_code) out.push_back(0);
    out.push_back(d[i]);
  }
  return out;
}

// Puts a 3 before any byte of 0 to 3 that follows two zeros, so 00 00 01 becomes 00 00 03 01. The
// count restarts after the inserted byte: four zeros become 00 00 03 00 00.
std::vector<std::uint8_t> escape(std::span<const std::uint8_t> data) {
  std::vector<std::uint8_t> out;
  out.reserve(data.size() + data.size() / 64 + 4);
  int zeros = 0;
  for (std::uint8_t byte : data) {
    if (byte <= 3 && zeros >= 2) {
      out.push_back(3);
      zeros = 0;
    }
    out.push_back(byte);
    zeros = byte == 0 ? zeros + 1 : 0;
  }
  return out;
}

std::vector<std::uint8_t> unescape(std::span<const std::uint8_t> data) {
  std::vector<std::uint8_t> out;
  out.reserve(data.size());
  for (std::size_t i = 0; i < data.size();) {
    // Skipping all three bytes restarts the zero count just as escape does, so the two stay exact
    // inverses.
    if (data.size() - i >= 3 && data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 3) {
      out.push_back(0);
      out.push_back(0);
      i += 3;
    } else {
      out.push_back(data[i++]);
    }
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> annex_b_from_avc(std::span<const std::uint8_t> avc) {
  std::vector<std::uint8_t> out;
  out.reserve(avc.size() + 16);
  for (std::size_t i = 0; i < avc.size();) {
    if (avc.size() - i < 4) return std::nullopt;
    const std::size_t length = (std::size_t{avc[i]} << 24) | (std::size_t{avc[i + 1]} << 16) |
                               (std::size_t{avc[i + 2]} << 8) | avc[i + 3];
    i += 4;
    // Comparing with the bytes left avoids an overflow in i + length. Empty input skips the loop
    // and gives an empty result, not nullopt.
    if (length > avc.size() - i) return std::nullopt;
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), avc.begin() + static_cast<std::ptrdiff_t>(i),
               avc.begin() + static_cast<std::ptrdiff_t>(i + length));
    i += length;
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> avc_from_annex_b(std::span<const std::uint8_t> stream) {
  auto offsets = nal_offsets(stream);
  if (!offsets) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(stream.size() + 16);
  for (std::size_t n = 0; n < offsets->size(); ++n) {
    const std::size_t begin = (*offsets)[n];
    std::size_t end = stream.size();  // the last unit keeps every byte, zeros included
    if (n + 1 < offsets->size()) {
      // Steps back over the next three-byte start code. In the nal_offsets example the first unit
      // runs from 4 to 6 and is written as 00 00 00 02 67 42. The scan resumes after each code, so
      // end is never below begin.
      end = (*offsets)[n + 1] - 3;
      if (end > begin && stream[end - 1] == 0) --end;  // a four-byte start code
    }
    const std::size_t length = end - begin;
    out.insert(out.end(), {static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
                           static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)});
    out.insert(out.end(), stream.begin() + static_cast<std::ptrdiff_t>(begin),
               stream.begin() + static_cast<std::ptrdiff_t>(end));
  }
  return out;
}

}  // namespace h264

std::expected<std::unique_ptr<FrameCryptor>, std::string> FrameCryptor::from_shared_key(std::string_view shared_key) {
  if (shared_key.empty()) return std::unexpected(std::string("the media key is empty"));
  std::array<std::uint8_t, 16> key{};
  if (PKCS5_PBKDF2_HMAC(shared_key.data(), static_cast<int>(shared_key.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                        pbkdf2_rounds, EVP_sha256(), static_cast<int>(key.size()), key.data()) != 1) {
    return std::unexpected(std::string("could not derive the frame key"));
  }
  auto cryptor = std::unique_ptr<FrameCryptor>(new FrameCryptor(key));
  // Counters start at 0 in each cryptor, so the random prefix is what separates the IVs of
  // cryptors sharing a key.
  if (RAND_bytes(cryptor->iv_prefix_.data(), static_cast<int>(cryptor->iv_prefix_.size())) != 1) {
    return std::unexpected(std::string("no random bytes for the frame IVs"));
  }
  return cryptor;
}

FrameCryptor::FrameCryptor(const std::array<std::uint8_t, 16>& key) : key_(key) {}

std::vector<std::uint8_t> FrameCryptor::seal_h264(std::span<const std::uint8_t> access_unit) {
  auto clear = h264::clear_header_length(access_unit);
  if (!clear) return {access_unit.begin(), access_unit.end()};
  // open_h264 authenticates the header as it arrives, so start codes are lengthened before
  // sealing, not after.
  const std::vector<std::uint8_t> header = h264::with_long_start_codes(access_unit.first(*clear));
  // The body includes any later NAL units with their start codes; these are encrypted too.
  const auto body = access_unit.subspan(*clear);

  std::array<std::uint8_t, iv_length> iv{};
  std::uint64_t counter;
  {
    // Concurrent calls must each take a different counter value, since GCM breaks down when an IV
    // repeats under one key.
    std::lock_guard lock(counter_mutex_);
    counter = counter_++;
  }
  std::copy(iv_prefix_.begin(), iv_prefix_.end(), iv.begin());
  // The prefix fills bytes 0 to 3 and the counter bytes 4 to 11, high byte first: 258 ends in 01
  // 02.
  for (int i = 0; i < 8; ++i) iv[4 + i] = static_cast<std::uint8_t>(counter >> (56 - 8 * i));

  // ciphertext | tag | IV | IV length | key index, then escaped as a whole.
  std::vector<std::uint8_t> tail(body.size() + tag_length + iv_length + 2);
  // An empty vector means encryption failed.
  if (!gcm(true, key_, iv, header, body, tail.data(), tail.data() + body.size())) return {};
  std::copy(iv.begin(), iv.end(), tail.begin() + static_cast<std::ptrdiff_t>(body.size() + tag_length));
  tail[tail.size() - 2] = iv_length;
  tail[tail.size() - 1] = key_index;

  std::vector<std::uint8_t> sealed = header;
  const auto escaped = h264::escape(tail);
  sealed.insert(sealed.end(), escaped.begin(), escaped.end());
  return sealed;
}

std::optional<std::vector<std::uint8_t>> FrameCryptor::open_h264(std::span<const std::uint8_t> sealed) const {
  auto clear = h264::clear_header_length(sealed);
  if (!clear) return std::nullopt;
  const auto header = sealed.first(*clear);
  const std::vector<std::uint8_t> tail = h264::unescape(sealed.subspan(*clear));
  if (tail.size() < 2) return std::nullopt;
  const std::size_t ivlen = tail[tail.size() - 2];
  // The size check comes before the subtraction below, which would otherwise wrap around; a
  // 130-byte tail with a 12-byte IV leaves 100 bytes of ciphertext.
  if (tail[tail.size() - 1] != key_index || tail.size() < 2 + ivlen + tag_length) return std::nullopt;
  const std::size_t cipher_length = tail.size() - 2 - ivlen - tag_length;
  const std::span<const std::uint8_t> iv(tail.data() + cipher_length + tag_length, ivlen);
  std::array<std::uint8_t, tag_length> tag{};
  std::copy_n(tail.begin() + static_cast<std::ptrdiff_t>(cipher_length), tag_length, tag.begin());

  std::vector<std::uint8_t> plain(header.begin(), header.end());
  // GCM output is as long as its input; the 16 spare bytes are cut off after success. On failure
  // the whole buffer is dropped, with any unverified plaintext.
  plain.resize(header.size() + cipher_length + 16);
  if (!gcm(false, key_, iv, header, std::span(tail.data(), cipher_length), plain.data() + header.size(), tag.data())) {
    return std::nullopt;
  }
  plain.resize(header.size() + cipher_length);
  return plain;
}

}  // namespace tovik_app
