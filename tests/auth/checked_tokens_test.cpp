/*
 * Tests the memory of validated tokens: a repeated check must answer as the first did, expiry must
 * still end a token, and refused tokens must leave nothing behind. The tests sign their own tokens
 * with token_for and pass the time into validate, so expiry is reached by moving a variable
 * instead of waiting. The size of the memory is read afterwards to see what was kept.
 */
#include "server/auth/checked_tokens.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "server/auth/jwt.hpp"

namespace tovik::auth {
namespace {

constexpr std::string_view kSecret = "checked-secret";

// The claims differ by user and expiry, while issuer and audience are the ones the server expects.
// A signing failure throws from value() and fails the test.
std::string token_for(std::string_view user, std::uint64_t exp) {
  return sign_token(kSecret, Claims{.sub = std::string(user), .username = "name-" + std::string(user), .exp = exp,
                                    .tv = 3, .iss = std::string(token_issuer), .aud = std::string(token_audience)})
      .value();
}

std::uint64_t unix_seconds(Timestamp at) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count());
}

TEST(CheckedTokens, ARememberedTokenAnswersAsTheCheckDidUntilItExpires) {
  Timestamp wall = now();
  CheckedTokens checked;
  const std::string token = token_for("u1", unix_seconds(wall) + 100);

  // The first pass has to check the token in full, and the second finds it remembered. Both must
  // return the same claims, and the size of 1 below shows that the repeat added no second entry.
  for (int i = 0; i < 2; ++i) {
    const auto claims = checked.validate(kSecret, token, wall);
    ASSERT_TRUE(claims.has_value());
    EXPECT_EQ(claims->sub, "u1");
    EXPECT_EQ(claims->username, "name-u1");
    EXPECT_EQ(claims->tv, 3);
  }
  EXPECT_EQ(checked.size(), 1u);

  // The token expires 100 seconds after the start. With a leeway of L seconds, this step lands at
  // 99 + L, just inside, and the next at 101 + L, just outside, where the refusal must also drop
  // the entry.
  wall += std::chrono::seconds(100 + token_expiry_leeway_seconds - 1);
  EXPECT_TRUE(checked.validate(kSecret, token, wall).has_value()) << "still within the leeway";
  wall += std::chrono::seconds(2);
  EXPECT_FALSE(checked.validate(kSecret, token, wall).has_value());
  EXPECT_EQ(checked.size(), 0u);
}

TEST(CheckedTokens, OnlyValidTokensAreRemembered) {
  const Timestamp at = now();
  CheckedTokens checked;
  const std::string token = token_for("u1", unix_seconds(now()) + 100);
  // Overwrites the first four characters of the signature and keeps its length, so the header and
  // claims are still those of the good token.
  const std::string forged = token.substr(0, token.rfind('.') + 1) + "AAAA" + token.substr(token.rfind('.') + 5);
  const std::string expired = token_for("u2", unix_seconds(now()) - 3600);
  for (const std::string& bad : {forged, expired, std::string("not.a.token"), std::string()}) {
    // Asked twice, so that a refused token wrongly kept by the first call would show up in the
    // second.
    EXPECT_FALSE(checked.validate(kSecret, bad, at).has_value()) << bad;
    EXPECT_FALSE(checked.validate(kSecret, bad, at).has_value()) << bad;
  }
  EXPECT_EQ(checked.size(), 0u);
  EXPECT_TRUE(checked.validate(kSecret, token, at).has_value());
  EXPECT_FALSE(checked.validate("another-secret", forged, at).has_value());
}

TEST(CheckedTokens, AFullMemoryStartsOverAndKeepsAnswering) {
  const Timestamp at = now();
  CheckedTokens checked(64);
  for (int round = 0; round < 2; ++round) {
    // 500 users against room for 64 overflow the memory in each round, and the second round asks
    // again for users pushed out before. Comparing sub shows that no answer is mixed up with
    // another user's.
    for (int i = 0; i < 500; ++i) {
      const std::string user = "u" + std::to_string(i);
      const auto claims = checked.validate(kSecret, token_for(user, unix_seconds(now()) + 100), at);
      ASSERT_TRUE(claims.has_value()) << user;
      EXPECT_EQ(claims->sub, user);
    }
  }
  EXPECT_LE(checked.size(), 64u);
}

}  // namespace
}  // namespace tovik::auth
