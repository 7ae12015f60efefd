/*
 * Hashes codes with a key derived from the token secret and checks a code against a stored hash.
 * Both directions go through hash_code, so a changed token secret makes earlier hashes stop
 * matching.
 */
#include "server/secret_codes.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>

namespace tovik::secret_codes {
namespace {

// Separates this key from every other use of the token secret (token signing, sealing, media keys).
constexpr std::string_view key_label = "tovik-mailed-code-key-v1";

using Digest = std::array<unsigned char, 32>;

Digest hmac_sha256(const void* key, std::size_t key_size, std::string_view message) {
  Digest out{};
  unsigned int size = 0;
  HMAC(EVP_sha256(), key, static_cast<int>(key_size), reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), out.data(), &size);
  return out;
}

Digest code_key(std::string_view token_secret) {
  // The label is the HMAC key and the secret is the message; swapping them would change every
  // hash.
  return hmac_sha256(key_label.data(), key_label.size(), token_secret);
}

std::string to_hex(const Digest& bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    // High half first: the byte 0x3f becomes "3f", and 32 bytes become 64 characters.
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0xF]);
  }
  return out;
}

}  // namespace

std::string hash_code(std::string_view token_secret, std::string_view code) {
  const Digest key = code_key(token_secret);
  return to_hex(hmac_sha256(key.data(), key.size(), code));
}

bool verify_code(std::string_view token_secret, std::string_view code, std::string_view stored_hash) {
  const std::string expected = hash_code(token_secret, code);
  // CRYPTO_memcmp reads the same length from both sides, so a stored hash of another size must be
  // refused first.
  if (stored_hash.size() != expected.size()) return false;
  return CRYPTO_memcmp(expected.data(), stored_hash.data(), expected.size()) == 0;
}

}  // namespace tovik::secret_codes
