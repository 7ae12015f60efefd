/*
 * Tests how tokens are created and validated, using an independent signer built on OpenSSL. b64url
 * and forge assemble tokens by hand, which lets a test choose a header, claims, digest or key that
 * create_token would not produce. The same signer also confirms the exact text that create_token
 * writes. Most refusal cases carry a correct signature, so the fault under test is what gets them
 * refused.
 */
#include "server/auth/jwt.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <string>

namespace tovik::auth {
namespace {

constexpr std::string_view secret = "test-secret";

// Unpadded base64url, as JWT uses it. EVP_EncodeBlock writes four characters for every three bytes
// begun, plus a closing NUL, hence the extra byte in the buffer. For a 32-byte MAC that is 4 * 11
// + 1 = 45 bytes of room and 44 characters written, of which one is padding, leaving 43.
std::string b64url(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  // OpenSSL writes the standard base64 alphabet, and the URL form differs from it in these two
  // characters.
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

// Signs an arbitrary header and claim text, so tests can build tokens create_token never makes.
std::string forge(std::string_view header, std::string_view claims, const EVP_MD* md = EVP_sha256(),
                  std::string_view key = secret) {
  // The MAC covers the encoded header, the dot and the encoded claims, exactly as they appear in
  // the token.
  std::string input = b64url(header) + "." + b64url(claims);
  // Room for the largest digest OpenSSL has. len receives the real size, 32 bytes for SHA-256 and
  // 64 for SHA-512, so just those bytes are encoded.
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(input.data()),
       input.size(), mac, &len);
  return input + "." + b64url(std::string_view(reinterpret_cast<const char*>(mac), len));
}

// The key order and the lack of spaces matter, because HeaderAndClaimLayout compares the encoded
// header byte for byte.
constexpr std::string_view hs256 = R"({"typ":"JWT","alg":"HS256"})";

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Leaves out tv, iss and aud, so a token built from it also shows how absent optional claims are
// treated.
std::string claims_with_exp(std::int64_t exp) {
  return R"({"sub":"u1","username":"alice","exp":)" + std::to_string(exp) + "}";
}

TEST(Jwt, CreatedTokenRoundTripsWithAllClaims) {
  const auto token = create_token(secret, "user-1", "Alice", 7, tovik::now());
  ASSERT_TRUE(token.has_value());
  const auto claims = validate_token(secret, *token, tovik::now());
  ASSERT_TRUE(claims.has_value());
  EXPECT_EQ(claims->sub, "user-1");
  EXPECT_EQ(claims->username, "Alice");
  EXPECT_EQ(claims->tv, 7);
  EXPECT_EQ(claims->iss, "tovik-server");
  EXPECT_EQ(claims->aud, "tovik-app");
  // The lifetime is 1,209,600 seconds, which is 14 days. The clock is read again after the token
  // was made, so the difference can come out a little short but not long; five seconds allow for a
  // slow run.
  const auto lifetime = static_cast<std::int64_t>(claims->exp) - now_seconds();
  EXPECT_GE(lifetime, 1'209'600 - 5);
  EXPECT_LE(lifetime, 1'209'600);
}

TEST(Jwt, HeaderAndClaimLayout) {
  const auto token = create_token(secret, "u", "n", 0, tovik::now());
  ASSERT_TRUE(token.has_value());
  EXPECT_EQ(token->substr(0, token->find('.')), b64url(hs256));
  // The expiry depends on the moment of creation, so it is read back from the token instead of
  // being computed a second time.
  const auto exp = validate_token(secret, *token, tovik::now())->exp;
  const std::string expected_claims = R"({"sub":"u","username":"n","exp":)" + std::to_string(exp) +
                                      R"(,"tv":0,"iss":"tovik-server","aud":"tovik-app"})";
  // HMAC gives the same output for the same input, so comparing whole tokens pins down the claim
  // order, the spacing and the signature at once.
  EXPECT_EQ(*token, forge(hs256, expected_claims));
}

TEST(Jwt, ExpiryLeewayIsSixtySeconds) {
  // Expired 30 seconds ago is inside the leeway with time to spare for a slow run. At 61 seconds
  // the token is already outside, and any delay only takes it further.
  EXPECT_TRUE(validate_token(secret, forge(hs256, claims_with_exp(now_seconds() - 30)), tovik::now()).has_value());
  EXPECT_FALSE(validate_token(secret, forge(hs256, claims_with_exp(now_seconds() - 61)), tovik::now()).has_value());
}

TEST(Jwt, ClaimsWithoutOptionalKeysReadAsVersionZero) {
  // An absent issuer or audience is accepted and stays empty, whereas RefusedTokens shows that a
  // wrong one is refused.
  const auto claims = validate_token(secret, forge(hs256, claims_with_exp(now_seconds() + 600)), tovik::now());
  ASSERT_TRUE(claims.has_value());
  EXPECT_EQ(claims->tv, 0);
  EXPECT_FALSE(claims->iss.has_value());
  EXPECT_FALSE(claims->aud.has_value());
}

TEST(Jwt, RefusedTokens) {
  const std::string exp = std::to_string(now_seconds() + 600);
  // These claims would pass under the hs256 header and the right secret, so the rows that use them
  // are refused for their header, key, digest or number of parts. The other forged rows change the
  // claims instead and are signed correctly.
  const std::string good = R"({"sub":"u1","username":"alice","exp":)" + exp + "}";
  const struct {
    const char* what;
    std::string token;
  } cases[] = {
      {"wrong secret", forge(hs256, good, EVP_sha256(), "other-secret")},
      {"HS512 under the right secret", forge(R"({"typ":"JWT","alg":"HS512"})", good, EVP_sha512())},
      {"alg none", b64url(R"({"alg":"none"})") + "." + b64url(good) + "."},
      {"no alg", forge(R"({"typ":"JWT"})", good)},
      {"foreign issuer", forge(hs256, R"({"sub":"u1","username":"a","exp":)" + exp + R"(,"iss":"x"})")},
      {"foreign audience", forge(hs256, R"({"sub":"u1","username":"a","exp":)" + exp + R"(,"aud":"x"})")},
      {"audience as list", forge(hs256, R"({"sub":"u1","username":"a","exp":)" + exp + R"(,"aud":["tovik-app"]})")},
      {"missing sub", forge(hs256, R"({"username":"a","exp":)" + exp + "}")},
      {"missing exp", forge(hs256, R"({"sub":"u1","username":"a"})")},
      {"exp as text", forge(hs256, R"({"sub":"u1","username":"a","exp":")" + exp + R"("})")},
      {"sub as number", forge(hs256, R"({"sub":1,"username":"a","exp":)" + exp + "}")},
      {"tv as text", forge(hs256, R"({"sub":"u1","username":"a","exp":)" + exp + R"(,"tv":"1"})")},
      {"claims not JSON", forge(hs256, "not json")},
      {"empty", ""},
      {"two parts", b64url(hs256) + "." + b64url(good)},
      {"four parts", forge(hs256, good) + ".x"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(validate_token(secret, c.token, tovik::now()).has_value()) << c.what;
  }
}

TEST(Jwt, TamperedPayloadOrPaddedSignatureIsRefused) {
  const auto token = *create_token(secret, "u1", "alice", 0, tovik::now());
  const auto first_dot = token.find('.');
  const auto second_dot = token.find('.', first_dot + 1);
  // The replacement claims have a valid expiry and all required keys, so the signature, made for
  // the first payload, is what no longer fits.
  const std::string other_payload =
      b64url(R"({"sub":"admin","username":"alice","exp":)" + std::to_string(now_seconds() + 600) + "}");
  // The first piece ends with the first dot and the last begins with the second, so the result
  // still has three parts.
  const std::string spliced = token.substr(0, first_dot + 1) + other_payload + token.substr(second_dot);
  EXPECT_FALSE(validate_token(secret, spliced, tovik::now()).has_value());
  // The signature bytes are unchanged here; the added padding character alone must cause the
  // refusal.
  EXPECT_FALSE(validate_token(secret, token + "=", tovik::now()).has_value());
}

}  // namespace
}  // namespace tovik::auth
