/*
 * Makes, recognises, seals and opens conversation keys. Stored keys carry no marker of their form,
 * so open tells them apart by shape: 32 bytes encode to 44 characters, while the sealed form of
 * those 44 takes 96.
 */
#include "server/base/conversation_keys.hpp"

#include <array>

namespace tovik::conversation_keys {

namespace {

constexpr std::size_t key_bytes = 32;
constexpr std::size_t plain_length = 44;

}  // namespace

std::string make() {
  std::array<unsigned char, key_bytes> bytes{};
  crypto::random_bytes(bytes);
  return crypto::base64_encode(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

bool is_plain(std::string_view stored) {
  // The length alone is not enough: 44 characters can decode to 31, 32 or 33 bytes, depending on
  // the padding.
  if (stored.size() != plain_length) return false;
  const auto decoded = crypto::base64_decode(stored);
  return decoded && decoded->size() == key_bytes;
}

std::string seal(const crypto::SealingKey& key, std::string_view plain) { return crypto::seal(key, plain); }

std::expected<std::string, std::string> open(const crypto::SealingKey& key, std::string_view stored) {
  if (is_plain(stored)) return std::string(stored);
  auto opened = crypto::unseal(key, stored);
  if (!opened) return std::unexpected(opened.error());
  std::string plain(opened->begin(), opened->end());
  // Other text sealed under the same key also unseals, so the result must still have a key's
  // shape.
  if (!is_plain(plain)) return std::unexpected("sealed text is not a conversation key");
  return plain;
}

}  // namespace tovik::conversation_keys
