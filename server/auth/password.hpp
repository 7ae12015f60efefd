#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "server/base/crypto.hpp"
#include "server/base/refusal.hpp"

namespace tovik::auth {

// Argon2id parameters of every new password hash.
inline constexpr std::uint32_t argon2_memory_kib = 19456;
inline constexpr std::uint32_t argon2_passes = 2;
inline constexpr std::uint32_t argon2_lanes = 1;
inline constexpr std::size_t argon2_salt_bytes = 16;
inline constexpr std::size_t argon2_hash_bytes = 32;

// Length rule for new passwords, in UTF-8 bytes: 8 to 128; refused as invalid otherwise.
std::expected<void, Refusal> validate_password(std::string_view password);

// Argon2id PHC string of the password with a fresh random salt; the failed refusal "Failed to hash
// password" (its cause logged) on failure. Memory-hard and slow (tens of milliseconds): call only
// from handlers, which run on the blocking pool, never from an I/O thread.
std::expected<std::string, Refusal> hash_password_blocking(std::string_view password);

// Whether the password matches the stored PHC string, with the parameters the string names.
// A stored text that is not a PHC string at all (external-sign-in and deleted accounts, the built-in
// assistant) is the failed refusal "Internal error"; a PHC string Argon2 rejects is a mismatch. Blocking as above.
std::expected<bool, Refusal> verify_password_blocking(std::string_view password, std::string_view stored_hash);

// crypto::constant_time_equal under its older name in this layer.
inline bool constant_time_eq(std::string_view a, std::string_view b) { return crypto::constant_time_equal(a, b); }

}  // namespace tovik::auth
