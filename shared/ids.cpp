/*
 * Makes random version 4 UUIDs from 16 bytes of OpenSSL's generator and formats them as hex.
 */
#include "shared/ids.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>

#include <openssl/rand.h>

namespace tovik {

std::string new_id() {
  std::array<unsigned char, 16> bytes{};
  // RAND_bytes returns 1 on success; going on with the zeroed array would give equal ids.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    std::fputs("fatal: the system's random source failed while making an identifier\n", stderr);
    std::abort();
  }
  // Sets the version nibble to 4 and the top two variant bits to 10: 0xFF becomes 0x4F in byte 6
  // and 0xBF in byte 8.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);

  static constexpr char digits[] = "0123456789abcdef";
  std::string id;
  id.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) id.push_back('-');
    id.push_back(digits[bytes[i] >> 4]);
    id.push_back(digits[bytes[i] & 0x0F]);
  }
  return id;
}

}  // namespace tovik
