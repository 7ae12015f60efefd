#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <string>
#include <vector>

#include "server/base/crypto.hpp"

namespace tovik::crypto {
namespace {

std::string hex(const SealingKey& key) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (auto byte : key) {
    out += kDigits[byte >> 4];
    out += kDigits[byte & 15];
  }
  return out;
}

// Seals with a given nonce, to build texts that open under the key but carry odd lengths.
std::string seal_with_nonce(const SealingKey& key, const std::vector<std::uint8_t>& plain) {
  std::vector<std::uint8_t> out(12, 7);
  out.resize(12 + plain.size() + 16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), out.data());
  EVP_EncryptUpdate(ctx, out.data() + 12, &n, plain.data(), static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(ctx, out.data() + 12 + n, &n);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + 12 + plain.size());
  EVP_CIPHER_CTX_free(ctx);
  std::string text((out.size() + 2) / 3 * 4, '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), out.data(), static_cast<int>(out.size()));
  return text;
}

TEST(Sealing, KeyComesFromTheTokenSecretUnderFixedLabels) {
  EXPECT_EQ(hex(sealing_key("test-token-secret")),
            "913914fabc04fd6f35e6c79314263e7b0c8acf09292d773ae07f96ab6f6a8cee");
  EXPECT_NE(sealing_key("test-token-secret"), sealing_key("test-token-secret "));
}

TEST(Sealing, SealedTextOpensToTheSameBytesAndNeverRepeats) {
  const SealingKey key = sealing_key("secret");
  const std::vector<std::uint8_t> secret(20, 0xAB);
  const std::string first = seal(key, secret);
  const std::string second = seal(key, secret);
  EXPECT_EQ(first.size(), 64u);
  EXPECT_NE(first, second);
  EXPECT_EQ(unseal(key, first), secret);
  EXPECT_EQ(unseal(key, second), secret);

  const std::string text = "sG9uZ2VyIHRleHQgb2Yga2V5IG1hdGVyaWFsIGluIEJhc2U2NA==";
  auto opened = unseal(key, seal(key, text));
  ASSERT_TRUE(opened);
  EXPECT_EQ(std::string(opened->begin(), opened->end()), text);
  EXPECT_EQ(unseal(key, seal_with_nonce(key, {})), std::vector<std::uint8_t>{});
}

TEST(Sealing, UnreadableTextsGiveTheirErrors) {
  const SealingKey key = sealing_key("secret");
  std::string sealed = seal(key, std::string_view("twenty bytes secret!"));
  std::string tampered = sealed;
  tampered[20] = tampered[20] == 'A' ? 'B' : 'A';
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"not base64!", "seed base64"},
      {sealed.substr(0, 63), "seed base64"},
      {sealed + "\n", "seed base64"},
      {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", "seed too short"},  // 26 bytes
      {"", "seed too short"},
      {tampered, "seed decrypt"},
  };
  for (const Case& c : cases) {
    auto opened = unseal(key, c.text);
    ASSERT_FALSE(opened) << c.text;
    EXPECT_EQ(opened.error(), c.error) << c.text;
  }
  auto other_key = unseal(sealing_key("other secret"), sealed);
  ASSERT_FALSE(other_key);
  EXPECT_EQ(other_key.error(), "seed decrypt");
}

}  // namespace
}  // namespace tovik::crypto
