/*
 * Checks that a signed-in caller's own record reads fresh after each change made over HTTP. One
 * account runs through a table of changes in order: the record is read, changed and read again,
 * and the second read must match both the row's expectation and the change's own answer. A
 * password change and an account deletion follow, and tokens issued before them must be refused.
 * Later rows build on values that earlier rows stored, so the order of the table is part of the
 * test.
 */
#include <gtest/gtest.h>

#include <functional>

#include "server/base/crypto.hpp"
#include "tests/base/support/sample_images.hpp"
#include "tests/integration/accounts_fixture.hpp"

namespace tovik::test {
namespace {

using AccountsRecord = AccountsServer;

// The server remembers the caller's record once GET /auth/me has read it: every route that changes
// a field of it must reach the next read, and every revoking change the next token check.
TEST_F(AccountsRecord, EveryChangeOfTheRememberedRecordReachesTheNextRead) {
  // No password is passed here, yet the change near the end gives "correct horse" as the current
  // one, so the fixture's default must stay that text.
  auto account = register_account("Rita", "rita@example.com");
  ASSERT_FALSE(account.token.empty());
  const std::string token = account.token;
  const std::string png = "data:image/png;base64," +
                          crypto::base64_encode(testing::sample_image(testing::ImageFormat::png));
  const auto patch = [&](const std::string& body) {
    HeaderList list = headers(token);
    list.emplace_back("content-type", "application/json");
    return server_->request("PATCH", "/api/v1/auth/me", body, list);
  };
  const auto me = [&] {
    const auto answer = get("/auth/me", token);
    EXPECT_EQ(answer.status, 200) << answer.body;
    return answer.status == 200 ? boost::json::parse(answer.body).as_object() : boost::json::object{};
  };
  // The name of a stored image is not known beforehand, so only its folder is checked. The data
  // URL that was sent would fail this, as would null.
  const auto is_address = [](std::string_view folder) {
    return [folder](const boost::json::value& value) {
      return value.is_string() && value.as_string().starts_with("/api/v1/images/" + std::string(folder) + "/");
    };
  };
  const auto is = [](boost::json::value expected) {
    return [expected](const boost::json::value& value) { return value == expected; };
  };

  // Each change is a function so that it runs only when its row's turn comes. The verification row
  // depends on this: the code it looks up is mailed by the row above it. The rows that clear or
  // remove a value likewise need an earlier row to have set it.
  const struct {
    const char* what;
    std::function<HttpResponse()> change;
    const char* field;
    std::function<bool(const boost::json::value&)> expected;
  } cases[] = {
      {"display name", [&] { return patch(R"({"display_name":"Rita R."})"); }, "display_name", is("Rita R.")},
      {"status text", [&] { return patch(R"({"status_text":"out for lunch"})"); }, "status_text", is("out for lunch")},
      {"status text cleared", [&] { return patch(R"({"status_text":""})"); }, "status_text", is(nullptr)},
      {"avatar", [&] { return patch(R"({"avatar":")" + png + R"("})"); }, "avatar", is_address("avatars")},
      {"header", [&] { return patch(R"({"header":")" + png + R"("})"); }, "header", is_address("headers")},
      {"avatar removed", [&] { return patch(R"({"avatar":null})"); }, "avatar", is(nullptr)},
      {"e-mail address", [&] { return patch(R"({"email":"rita.new@example.com"})"); }, "email",
       is("rita.new@example.com")},
      {"verification",
       [&] { return post("/auth/verify-email", R"({"code":")" + last_code_to("rita.new@example.com") + R"("})", token); },
       "email_verified", is(true)},
      {"a new address is unverified", [&] { return patch(R"({"email":"rita@example.org"})"); }, "email_verified",
       is(false)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto before = me();  // read, and so remembered, before the change
    ASSERT_FALSE(before.empty());
    // The expectation must fail before the change, or a stale read could pass for a new one. For
    // the cleared status text, the read before holds "out for lunch" and the read after holds
    // null.
    EXPECT_FALSE(c.expected(before.at(c.field))) << boost::json::serialize(before);
    const auto changed = c.change();
    ASSERT_EQ(changed.status, 200) << changed.body;
    const auto after = me();
    EXPECT_TRUE(c.expected(after.at(c.field))) << boost::json::serialize(after);
    // The change's own answer is read from the row: the remembered record is the same.
    EXPECT_EQ(boost::json::parse(changed.body).as_object(), after);
  }

  // Revoking changes: the remembered token version goes with the record.
  me();
  const auto changed_password = post("/auth/change-password",
                                     R"({"current_password":"correct horse","new_password":"battery staple"})", token);
  ASSERT_EQ(changed_password.status, 200) << changed_password.body;
  const std::string revoked = error_body(401, "Token has been revoked. Please log in again.");
  EXPECT_EQ(error_of(get("/auth/me", token)), revoked);
  const std::string fresh(boost::json::parse(changed_password.body).at("token").as_string());
  const auto signed_in_again = get("/auth/me", fresh);
  ASSERT_EQ(signed_in_again.status, 200) << signed_in_again.body;
  EXPECT_EQ(boost::json::parse(signed_in_again.body).at("display_name"), "Rita R.");

  HeaderList list = headers(fresh);
  ASSERT_EQ(server_->request("DELETE", "/api/v1/auth/delete-account", {}, list).status, 204);
  // A token of a deleted account is refused in the same words as one revoked by a password change.
  EXPECT_EQ(error_of(get("/auth/me", fresh)), revoked);
}

}  // namespace
}  // namespace tovik::test
