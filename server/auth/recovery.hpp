#pragma once

// Recovery codes stand in for an authenticator code once: ten per issue, each "XXXX-XXXX-XXXX"
// drawn from 32 unambiguous characters (no "I", "O", "0", "1"), shown once and stored only as an
// Argon2id hash. Hashing and checking are slow by design (one Argon2id run each): call them from
// handlers, which run on the blocking pool.
//
//   std::vector<std::string> codes = auth::generate_recovery_codes(auth::recovery_codes_per_issue);
//   auto stored = auth::hash_recovery_code(codes[0]);               // PHC string
//   bool held = auth::verify_recovery_code("ABCD-EFGH-JKLM", *stored);

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "server/base/refusal.hpp"

namespace tovik::auth {

inline constexpr std::size_t recovery_codes_per_issue = 10;
inline constexpr std::string_view recovery_code_alphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";

// `count` codes, each character drawn uniformly from the alphabet with the secure random source.
std::vector<std::string> generate_recovery_codes(std::size_t count);

// Argon2id PHC string of the exact code text, with the password parameters and a fresh salt.
// The failed refusal "Failed to hash password" only when the random source or Argon2 itself fails.
std::expected<std::string, Refusal> hash_recovery_code(std::string_view code);

// Whether the code matches the stored hash; false as well when the stored text is no PHC string.
bool verify_recovery_code(std::string_view code, std::string_view stored_hash);

}  // namespace tovik::auth
