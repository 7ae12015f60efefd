#pragma once

// Sealing of stored secrets (two-factor secrets, direct-conversation keys) with AES-256-GCM under a
// key derived from the token secret.

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tovik::auth::totp {

using SealingKey = std::array<std::uint8_t, 32>;

// Two HMAC-SHA256 steps under fixed labels; the same secret always gives the same key.
SealingKey totp_seed_key(std::string_view token_secret);

// Standard Base64 (padded) of a fresh 12-byte nonce, the ciphertext and the 16-byte tag.
std::string encrypt_seed(const SealingKey& key, std::span<const std::uint8_t> plain);
std::string encrypt_seed(const SealingKey& key, std::string_view plain);

// The sealed bytes, or "seed base64" (not canonical standard Base64), "seed too short" (fewer than
// 28 bytes) or "seed decrypt" (wrong key or damaged text).
std::expected<std::vector<std::uint8_t>, std::string> decrypt_seed(const SealingKey& key,
                                                                   std::string_view sealed);

}  // namespace tovik::auth::totp
