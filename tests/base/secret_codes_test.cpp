#include "server/base/secret_codes.hpp"

#include <gtest/gtest.h>

namespace tovik::secret_codes {
namespace {

TEST(SecretCodes, StoredFormIsKeyedHexDigestNotTheCode) {
  const auto stored = hash_code("secret-a", "123456");
  EXPECT_EQ(stored.size(), 64u);
  EXPECT_EQ(stored.find("123456"), std::string::npos);
  EXPECT_EQ(hash_code("secret-a", "123456"), stored);
  EXPECT_NE(hash_code("secret-b", "123456"), stored);
  EXPECT_NE(hash_code("secret-a", "123457"), stored);
}

TEST(SecretCodes, VerifyAcceptsOnlyTheSameCodeUnderTheSameSecret) {
  const auto stored = hash_code("secret-a", "654321");
  EXPECT_TRUE(verify_code("secret-a", "654321", stored));
  EXPECT_FALSE(verify_code("secret-a", "654320", stored));
  EXPECT_FALSE(verify_code("secret-a", " 654321", stored));
  EXPECT_FALSE(verify_code("secret-b", "654321", stored));
  EXPECT_FALSE(verify_code("secret-a", "654321", stored.substr(0, 63)));
  EXPECT_FALSE(verify_code("secret-a", "654321", ""));
  EXPECT_FALSE(verify_code("secret-a", "654321", "654321"));
}

}  // namespace
}  // namespace tovik::secret_codes
