#pragma once

// Low-level crypto and byte encodings shared by the server: SHA-256 and HMAC-SHA256, the secure
// random source, lower-case hex, standard Base64 and unpadded base64url, constant-time comparison,
// and the sealing of stored secrets.
//
//   const crypto::SealingKey key = crypto::sealing_key(state.jwt_secret);
//   std::string stored = crypto::seal(key, secret_bytes);
//   auto opened = crypto::unseal(key, stored);   // the bytes, or why they cannot be read

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tovik::crypto {

using Sha256Digest = std::array<unsigned char, 32>;

// The digest's bytes, for use as a key or message of a further step.
std::string_view as_string_view(const Sha256Digest& digest);

// A failing crypto library stops the process: no caller can go on without the digest.
Sha256Digest sha256(std::string_view data);
// Any key, the empty key included.
Sha256Digest hmac_sha256(std::string_view key, std::string_view message);

// Fills `out` from the secure random source; false when the source fails.
[[nodiscard]] bool try_random_bytes(std::span<unsigned char> out);
// As try_random_bytes, but a failing source stops the process.
void random_bytes(std::span<unsigned char> out);
// One uniform 32-bit draw from random_bytes.
std::uint32_t random_uint32();
// A uniform draw from 0 to bound - 1 (bound > 0), by rejection sampling over random_uint32.
std::uint32_t random_below(std::uint32_t bound);

// Two lower-case hex digits a byte.
std::string to_hex(std::span<const unsigned char> bytes);
std::string to_hex(std::string_view bytes);

// Both Base64 decoders are strict: only the canonical text of some bytes is accepted (no white
// space, no foreign symbol, no stray bits in the last symbol). They differ in padding: standard
// Base64 requires "=" padding to a multiple of four, base64url refuses any "=". Errors name the
// fault: "Invalid symbol 10, offset 3.", "Invalid input length: 5", "Invalid padding" (standard
// only), "Invalid last symbol 82, offset 1.".

// RFC 4648 standard alphabet ("+/") with "=" padding.
std::string base64_encode(std::string_view bytes);
std::expected<std::string, std::string> base64_decode(std::string_view text);

// RFC 4648 URL-safe alphabet ("-_") without padding, as in compact tokens.
std::string base64url_encode(std::string_view bytes);
std::expected<std::string, std::string> base64url_decode(std::string_view text);

// Equality whose running time depends only on the lengths, not on where the texts differ.
bool constant_time_equal(std::string_view a, std::string_view b);

// ---- Sealing of stored secrets (two-factor secrets, direct-conversation keys) ----

using SealingKey = std::array<std::uint8_t, 32>;

// Two HMAC-SHA256 steps under fixed labels; the same token secret always gives the same key.
SealingKey sealing_key(std::string_view token_secret);

// AES-256-GCM: standard Base64 (padded) of a fresh 12-byte nonce, the ciphertext and the 16-byte tag.
std::string seal(const SealingKey& key, std::span<const std::uint8_t> plain);
std::string seal(const SealingKey& key, std::string_view plain);

// The sealed bytes, or "seed base64" (not canonical standard Base64), "seed too short" (fewer than
// 28 bytes) or "seed decrypt" (wrong key or damaged text).
std::expected<std::vector<std::uint8_t>, std::string> unseal(const SealingKey& key, std::string_view sealed);

}  // namespace tovik::crypto
