#include "server/auth/totp.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <memory>
#include <optional>

#include "server/base/storage.hpp"

namespace tovik::auth::totp {

namespace {

constexpr std::string_view kExtractLabel = "ember-2fak-wrap-kdf-v9";
constexpr std::string_view kExpandLabel = "otc-blob-cipher-k";
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;

SealingKey hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message) {
  SealingKey out{};
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), message.data(), message.size(),
       out.data(), &length);
  return out;
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

CipherContext new_context() {
  CipherContext ctx(EVP_CIPHER_CTX_new());
  if (!ctx) std::abort();
  return ctx;
}

}  // namespace

SealingKey totp_seed_key(std::string_view token_secret) {
  const SealingKey prk = hmac_sha256(bytes_of(kExtractLabel), bytes_of(token_secret));
  return hmac_sha256(prk, bytes_of(kExpandLabel));
}

std::string encrypt_seed(const SealingKey& key, std::span<const std::uint8_t> plain) {
  std::vector<std::uint8_t> sealed(kNonceSize + plain.size() + kTagSize);
  if (RAND_bytes(sealed.data(), static_cast<int>(kNonceSize)) != 1) std::abort();

  auto ctx = new_context();
  int written = 0;
  int final_written = 0;
  const bool ok =
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), sealed.data()) == 1 &&
      EVP_EncryptUpdate(ctx.get(), sealed.data() + kNonceSize, &written, plain.data(),
                        static_cast<int>(plain.size())) == 1 &&
      EVP_EncryptFinal_ex(ctx.get(), sealed.data() + kNonceSize + written, &final_written) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                          sealed.data() + kNonceSize + plain.size()) == 1;
  // AES-GCM with a 32-byte key cannot fail short of a broken library.
  if (!ok) std::abort();
  return tovik::base64_encode(
      std::string_view(reinterpret_cast<const char*>(sealed.data()), sealed.size()));
}

std::string encrypt_seed(const SealingKey& key, std::string_view plain) {
  return encrypt_seed(key, bytes_of(plain));
}

std::expected<std::vector<std::uint8_t>, std::string> decrypt_seed(const SealingKey& key,
                                                                   std::string_view sealed) {
  auto text = tovik::base64_decode(sealed);
  if (!text) return std::unexpected("seed base64");
  std::vector<std::uint8_t> bytes(text->begin(), text->end());
  if (bytes.size() < kNonceSize + kTagSize) return std::unexpected("seed too short");

  const std::size_t cipher_size = bytes.size() - kNonceSize - kTagSize;
  std::vector<std::uint8_t> plain(cipher_size);
  std::uint8_t* tag = bytes.data() + kNonceSize + cipher_size;
  auto ctx = new_context();
  int written = 0;
  int final_written = 0;
  const bool ok =
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), bytes.data()) == 1 &&
      EVP_DecryptUpdate(ctx.get(), plain.data(), &written, bytes.data() + kNonceSize,
                        static_cast<int>(cipher_size)) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), plain.data() + written, &final_written) == 1;
  if (!ok) return std::unexpected("seed decrypt");
  return plain;
}

}  // namespace tovik::auth::totp
