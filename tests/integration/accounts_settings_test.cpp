/*
 * Checks reading and storing the caller's four on/off settings over HTTP. The first test takes one
 * account from the defaults through partial updates and compares whole response bodies, so key
 * order counts as well as values. The second sends a wrong type, a repeated key and absent or bad
 * tokens, and expects each to be refused.
 */
#include <gtest/gtest.h>

#include "tests/integration/accounts_fixture.hpp"

namespace tovik::test {
namespace {

using AccountsSettings = AccountsServer;

TEST_F(AccountsSettings, ReadAndStoreTheFourSwitches) {
  const auto account = register_account("Olga", "olga@example.com");
  EXPECT_EQ(get("/users/me/settings", account.token).body,
            R"({"ai_bot_enabled":true,"badges_enabled":false,"game_activity_enabled":false,"share_diagnostics":false})");

  // Three of the four switches are named, and the answer still lists all four: badges_enabled
  // keeps its default. The unknown key theme is accepted and left out of the answer.
  const auto stored = put("/users/me/settings",
                          R"({"share_diagnostics":true,"game_activity_enabled":true,"ai_bot_enabled":false,"theme":"dark"})",
                          account.token);
  ASSERT_EQ(stored.status, 200) << stored.body;
  const std::string expected =
      R"({"ai_bot_enabled":false,"badges_enabled":false,"game_activity_enabled":true,"share_diagnostics":true})";
  EXPECT_EQ(stored.body, expected);
  // Absent and null leave a switch as it is.
  EXPECT_EQ(put("/users/me/settings", R"({"ai_bot_enabled":null})", account.token).body, expected);
  EXPECT_EQ(put("/users/me/settings", "{}", account.token).body, expected);
  EXPECT_EQ(get("/users/me/settings", account.token).body, expected);

  const auto badges_on = put("/users/me/settings", R"({"badges_enabled":true})", account.token);
  EXPECT_EQ(badges_on.body,
            R"({"ai_bot_enabled":false,"badges_enabled":true,"game_activity_enabled":true,"share_diagnostics":true})");
}

TEST_F(AccountsSettings, BadBodiesAndMissingCallerAreRefused) {
  const auto account = register_account("Pia", "pia@example.com");
  const auto wrong_type = put("/users/me/settings", R"({"badges_enabled":"yes"})", account.token);
  EXPECT_EQ(wrong_type.status, 422);
  EXPECT_NE(wrong_type.body.find("badges_enabled: invalid type"), std::string::npos) << wrong_type.body;
  // Both values are equal, yet the repeat alone is enough for a 422.
  const auto twice = put("/users/me/settings", R"({"badges_enabled":true,"badges_enabled":true})", account.token);
  EXPECT_EQ(twice.status, 422);
  EXPECT_NE(twice.body.find("duplicate field `badges_enabled`"), std::string::npos) << twice.body;
  EXPECT_EQ(error_of(get("/users/me/settings")), error_body(401, "Missing authorization header"));
  // The body is not JSON either, but the answer is about the token: the caller is checked before
  // the body is parsed.
  EXPECT_EQ(error_of(put("/users/me/settings", "not json", "bogus")), error_body(401, "Invalid or expired token"));
}

}  // namespace
}  // namespace tovik::test
