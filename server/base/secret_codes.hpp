#pragma once

#include <string>
#include <string_view>

namespace tovik::secret_codes {

// Stored form of a mailed one-time code (e-mail verification, password reset): HMAC-SHA256 of the
// code text under a key derived from the token secret, as 64 lower-case hex digits. The plain code
// is never stored.
std::string hash_code(std::string_view token_secret, std::string_view code);

// Whether `code` is the code whose stored form is `stored_hash`; compares digests in constant time.
bool verify_code(std::string_view token_secret, std::string_view code, std::string_view stored_hash);

}  // namespace tovik::secret_codes
