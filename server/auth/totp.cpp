#include "server/auth/totp.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <memory>
#include <optional>

namespace tovik::auth::totp {

namespace {

constexpr std::string_view kExtractLabel = "ember-2fak-wrap-kdf-v9";
constexpr std::string_view kExpandLabel = "otc-blob-cipher-k";
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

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

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t left = bytes.size() - i;
    const std::uint32_t chunk = (std::uint32_t{bytes[i]} << 16) |
                                (left > 1 ? std::uint32_t{bytes[i + 1]} << 8 : 0) |
                                (left > 2 ? std::uint32_t{bytes[i + 2]} : 0);
    out += kAlphabet[(chunk >> 18) & 63];
    out += kAlphabet[(chunk >> 12) & 63];
    out += left > 1 ? kAlphabet[(chunk >> 6) & 63] : '=';
    out += left > 2 ? kAlphabet[chunk & 63] : '=';
  }
  return out;
}

int sextet(char c) {
  const auto at = kAlphabet.find(c);
  return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

// Canonical padded standard Base64 only: length a multiple of 4, padding only at the end and
// unused trailing bits zero.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    const std::size_t padding =
        last ? (text[i + 3] == '=' ? (text[i + 2] == '=' ? 2 : 1) : 0) : 0;
    std::uint32_t chunk = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      int value = 0;
      if (j < 4 - padding) {
        value = sextet(text[i + j]);
        if (value < 0) return std::nullopt;
      }
      chunk = (chunk << 6) | static_cast<std::uint32_t>(value);
    }
    if ((padding == 1 && (chunk & 0xff) != 0) || (padding == 2 && (chunk & 0xffff) != 0)) {
      return std::nullopt;
    }
    out.push_back(static_cast<std::uint8_t>(chunk >> 16));
    if (padding < 2) out.push_back(static_cast<std::uint8_t>(chunk >> 8));
    if (padding < 1) out.push_back(static_cast<std::uint8_t>(chunk));
  }
  return out;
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
  return base64_encode(sealed);
}

std::string encrypt_seed(const SealingKey& key, std::string_view plain) {
  return encrypt_seed(key, bytes_of(plain));
}

std::expected<std::vector<std::uint8_t>, std::string> decrypt_seed(const SealingKey& key,
                                                                   std::string_view sealed) {
  auto decoded = base64_decode(sealed);
  if (!decoded) return std::unexpected("seed base64");
  if (decoded->size() < kNonceSize + kTagSize) return std::unexpected("seed too short");

  const std::size_t cipher_size = decoded->size() - kNonceSize - kTagSize;
  std::vector<std::uint8_t> plain(cipher_size);
  std::uint8_t* tag = decoded->data() + kNonceSize + cipher_size;
  auto ctx = new_context();
  int written = 0;
  int final_written = 0;
  const bool ok =
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), decoded->data()) == 1 &&
      EVP_DecryptUpdate(ctx.get(), plain.data(), &written, decoded->data() + kNonceSize,
                        static_cast<int>(cipher_size)) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), plain.data() + written, &final_written) == 1;
  if (!ok) return std::unexpected("seed decrypt");
  return plain;
}

}  // namespace tovik::auth::totp
