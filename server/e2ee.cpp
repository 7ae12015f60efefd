/*
 * Derives a room's media key from a secret with two chained HMAC-SHA256 steps and returns it as
 * hex text. Nothing is stored: the same secret and room name give the same key again.
 */
#include "server/e2ee.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>

namespace tovik::e2ee {
namespace {

// Enters each derived key, so another text here changes the key of every room.
constexpr std::string_view derivation_label = "brisk-audio-kdf-v07";

using Digest = std::array<unsigned char, 32>;

Digest hmac_sha256(const void* key, std::size_t key_size, std::string_view message) {
  Digest out{};
  unsigned int size = 0;
  HMAC(EVP_sha256(), key, static_cast<int>(key_size), reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), out.data(), &size);
  return out;
}

// High half of each byte first: 0xAF becomes "af", and 32 bytes become 64 characters.
std::string to_hex(const Digest& bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0xF]);
  }
  return out;
}

}  // namespace

std::string room_media_key(std::string_view secret, std::string_view room_name) {
  // The label is the HMAC key and the secret the message; the digest then keys the room name.
  // Swapping them gives different keys.
  const Digest room_key_base = hmac_sha256(derivation_label.data(), derivation_label.size(), secret);
  return to_hex(hmac_sha256(room_key_base.data(), room_key_base.size(), room_name));
}

}  // namespace tovik::e2ee
