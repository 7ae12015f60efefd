#pragma once

// Authenticator codes computed the way an authenticator app does (RFC 6238 over RFC 4226: HMAC-SHA1
// of the big-endian 30-second step, dynamic truncation, six digits), written here from the RFCs and
// independent of the server's code.

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string_view>
#include <string>
#include <vector>

namespace tovik::auth::testing {

inline std::string reference_totp(const std::vector<std::uint8_t>& secret, std::int64_t unix_seconds) {
  std::uint64_t counter = static_cast<std::uint64_t>(unix_seconds / 30);
  std::array<unsigned char, 8> message{};
  for (int i = 7; i >= 0; --i) {
    message[static_cast<std::size_t>(i)] = static_cast<unsigned char>(counter & 0xFF);
    counter >>= 8;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()), message.data(), message.size(), digest, &length);
  const int offset = digest[length - 1] & 0x0F;
  const std::uint32_t binary = (static_cast<std::uint32_t>(digest[offset] & 0x7F) << 24) |
                               (static_cast<std::uint32_t>(digest[offset + 1]) << 16) |
                               (static_cast<std::uint32_t>(digest[offset + 2]) << 8) | digest[offset + 3];
  char text[8];
  std::snprintf(text, sizeof text, "%06u", binary % 1'000'000);
  return text;
}

}  // namespace tovik::auth::testing

namespace tovik::auth::testing {

// RFC 4648 Base32 without padding, as authenticator apps read a typed secret.
inline std::vector<std::uint8_t> reference_base32_decode(std::string_view text) {
  std::vector<std::uint8_t> out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    const int value = c >= 'A' && c <= 'Z' ? c - 'A' : c >= '2' && c <= '7' ? c - '2' + 26 : -1;
    if (value < 0) return {};
    buffer = (buffer << 5) | static_cast<std::uint32_t>(value);
    bits += 5;
    if (bits >= 8) {
      out.push_back(static_cast<std::uint8_t>((buffer >> (bits - 8)) & 0xFF));
      bits -= 8;
    }
  }
  return out;
}

// The code an authenticator app shows now.
inline std::string reference_totp_now(const std::vector<std::uint8_t>& secret) {
  return reference_totp(secret, static_cast<std::int64_t>(std::time(nullptr)));
}

}  // namespace tovik::auth::testing
