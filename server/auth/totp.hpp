#pragma once

// Authenticator secrets of the second sign-in factor: TOTP (RFC 6238 with HMAC-SHA1, six digits,
// 30-second steps). A secret is 20 random bytes, shown to its owner once in Base32 and as a
// provisioning URI, and stored only sealed under a key derived from the token secret.
//
//   const auth::SealingKey key = auth::totp_seed_key(state.jwt_secret);
//   const auth::TotpSecret secret = auth::generate_totp_secret();
//   std::string stored = auth::encrypt_seed(key, secret);            // the users.totp_secret text
//   auto opened = auth::decrypt_seed(key, stored);                   // the bytes, or why not
//   bool held = auth::verify_totp_code(*opened, "123456", unix_now); // previous, current or next step
//   auto step = auth::matching_totp_step(*opened, "123456", unix_now); // which of them, to spend it

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/base/crypto.hpp"

namespace tovik::auth {

using TotpSecret = std::vector<std::uint8_t>;
using SealingKey = crypto::SealingKey;

inline constexpr std::size_t totp_secret_bytes = 20;
inline constexpr std::int64_t totp_step_seconds = 30;
inline constexpr std::string_view totp_issuer = "Tovik";

// 20 bytes from the operating system's random source.
TotpSecret generate_totp_secret();

// RFC 4648 Base32 ("A"-"Z", "2"-"7") without "=" padding: 32 characters for 20 bytes.
std::string base32_encode(const TotpSecret& bytes);

// "otpauth://totp/<issuer>:<percent-encoded account>?secret=<base32>&issuer=<issuer>
// &algorithm=SHA1&digits=6&period=30". Every byte of the account name but ASCII letters, digits and
// "-._~" becomes "%XX"; the issuer goes in unchanged.
std::string otpauth_uri(const TotpSecret& secret, std::string_view account_name, std::string_view issuer);

// The key that seals authenticator secrets; the same token secret always gives the same key.
SealingKey totp_seed_key(std::string_view token_secret);

// The stored form: standard Base64 of a fresh nonce, the AES-256-GCM ciphertext and its tag.
std::string encrypt_seed(const SealingKey& key, const TotpSecret& secret);

// The secret, or the internal texts "seed base64", "seed too short", "seed decrypt". Never shown
// to a client.
std::expected<TotpSecret, std::string> decrypt_seed(const SealingKey& key, std::string_view sealed);

// The six-digit code of the secret for the step holding `unix_seconds`.
std::string totp_code_at(const TotpSecret& secret, std::int64_t unix_seconds);

// Whether `code` (used as given: callers trim it) is the code of the step before, at or after
// `unix_seconds`. Compared in constant time; a text of another length never matches.
bool verify_totp_code(const TotpSecret& secret, std::string_view code, std::int64_t unix_seconds);

// The time step (Unix seconds / 30) whose code `code` is, among the step before, at and after
// `unix_seconds`; the latest when several match. Nothing when none does. Compared as above.
std::optional<std::int64_t> matching_totp_step(const TotpSecret& secret, std::string_view code,
                                               std::int64_t unix_seconds);

}  // namespace tovik::auth
