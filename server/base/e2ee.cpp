/*
 * Derives a room's key in two chained HMAC-SHA-256 steps, keeping no state between calls.
 */
#include "server/base/e2ee.hpp"

#include "server/base/crypto.hpp"

namespace tovik::e2ee {
namespace {

// Changing this label changes the key derived for every room.
constexpr std::string_view derivation_label = "brisk-audio-kdf-v07";

}  // namespace

std::string room_media_key(std::string_view secret, std::string_view room_name) {
  const crypto::Sha256Digest room_key_base = crypto::hmac_sha256(derivation_label, secret);
  return crypto::to_hex(crypto::hmac_sha256(crypto::as_string_view(room_key_base), room_name));
}

}  // namespace tovik::e2ee
