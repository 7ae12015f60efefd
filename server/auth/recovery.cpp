/*
 * Draws recovery codes from the secure random source and leaves their hashing and checking to the
 * password functions, so each check costs a full Argon2id run.
 */
#include "server/auth/recovery.hpp"

#include "server/auth/password.hpp"
#include "server/base/crypto.hpp"

namespace tovik::auth {
namespace {

constexpr std::size_t groups = 3;
constexpr std::size_t group_length = 4;

// The alphabet has 32 characters, so five random bits choose one without bias.
char random_code_char() {
  unsigned char byte = 0;
  crypto::random_bytes(std::span(&byte, 1));
  // The mask keeps the low five bits, so the index stays within 0 to 31: a byte of 200 gives 200 &
  // 31 = 8, the letter J.
  return recovery_code_alphabet[byte & 31];
}

}  // namespace

std::vector<std::string> generate_recovery_codes(std::size_t count) {
  std::vector<std::string> codes;
  codes.reserve(count);
  for (std::size_t n = 0; n < count; ++n) {
    std::string code;
    for (std::size_t group = 0; group < groups; ++group) {
      if (group > 0) code.push_back('-');
      for (std::size_t i = 0; i < group_length; ++i) code.push_back(random_code_char());
    }
    codes.push_back(std::move(code));
  }
  return codes;
}

std::expected<std::string, Refusal> hash_recovery_code(std::string_view code) { return hash_password_blocking(code); }

bool verify_recovery_code(std::string_view code, std::string_view stored_hash) {
  const auto matches = verify_password_blocking(code, stored_hash);
  // A failed check and a mismatch both come out as false.
  return matches && *matches;
}

}  // namespace tovik::auth
