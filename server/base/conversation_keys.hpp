#pragma once

// The key of a direct conversation: 32 random bytes in standard Base64 (44 characters), made once
// when the conversation is created and handed to its two members, from which their clients derive
// the conversation's message key. At rest it is sealed under the token secret (crypto::seal); rows
// written before sealing existed may still hold the plain key, which start-up seals.
//
//   const crypto::SealingKey key = crypto::sealing_key(state.jwt_secret);
//   const std::string stored = conversation_keys::seal(key, conversation_keys::make());
//   auto plain = conversation_keys::open(key, stored);   // the 44 characters, or why not

#include <expected>
#include <string>
#include <string_view>

#include "server/base/crypto.hpp"

namespace tovik::conversation_keys {

// A fresh key from the secure random source.
std::string make();

// 44 characters that decode as standard Base64 to exactly 32 bytes: a key stored unsealed.
bool is_plain(std::string_view stored);

// The stored form of a plain key, with a fresh nonce.
std::string seal(const crypto::SealingKey& key, std::string_view plain);

// The plain key of a stored column: a plain key as it is, a sealed one opened. Fails when the text is
// neither (for example after the token secret changed); the error text never holds key material.
std::expected<std::string, std::string> open(const crypto::SealingKey& key, std::string_view stored);

}  // namespace tovik::conversation_keys
