#include "server/base/secret_codes.hpp"

#include "server/base/crypto.hpp"

namespace tovik::secret_codes {
namespace {

// Separates this key from every other use of the token secret (token signing, sealing, media keys).
constexpr std::string_view key_label = "tovik-mailed-code-key-v1";

crypto::Sha256Digest code_key(std::string_view token_secret) { return crypto::hmac_sha256(key_label, token_secret); }

}  // namespace

std::string hash_code(std::string_view token_secret, std::string_view code) {
  const crypto::Sha256Digest key = code_key(token_secret);
  return crypto::to_hex(crypto::hmac_sha256(crypto::as_string_view(key), code));
}

bool verify_code(std::string_view token_secret, std::string_view code, std::string_view stored_hash) {
  return crypto::constant_time_equal(hash_code(token_secret, code), stored_hash);
}

}  // namespace tovik::secret_codes
