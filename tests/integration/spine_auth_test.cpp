/*
 * Checks how a running server refuses requests: callers without a token, tokens revoked by
 * deleting the account, and JSON bodies that are mistyped, malformed or too large. One server
 * process serves the whole suite, so its state carries over from test to test. To keep them apart,
 * requests carry their own x-forwarded-for address, which the server heeds because it is started
 * with TRUST_PROXY.
 */
#include <gtest/gtest.h>

#include <string>

#include "tests/support/server_process.hpp"

namespace tovik::test {
namespace {

class SpineAuth : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server = new TestServer(EnvList{{"TRUST_PROXY", "1"}}); }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  // Takes the list by value, so the caller's headers stay as they were and an address can be added
  // to a temporary list such as user.auth().
  static HeaderList with(HeaderList headers, const std::string& address) {
    headers.emplace_back("x-forwarded-for", address);
    return headers;
  }
  static TestServer* server;
};
TestServer* SpineAuth::server = nullptr;

TEST_F(SpineAuth, CallerCheckAnswersBeforeAnyOtherInput) {
  auto missing = server->get("/api/v1/auth/me", with({}, "10.20.0.1"));
  EXPECT_EQ(missing.status, 401);
  EXPECT_EQ(missing.body, R"({"error":"Missing authorization header"})");
  EXPECT_EQ(missing.header("content-type"), "application/json");

  // No header and a malformed body: the caller check speaks first.
  auto patch = server->request("PUT", "/api/v1/users/me/settings", "{not json", with({{"content-type", "application/json"}}, "10.20.0.1"));
  EXPECT_EQ(patch.status, 401);
  EXPECT_EQ(patch.body, R"({"error":"Missing authorization header"})");
}

TEST_F(SpineAuth, RevokedTokenVersionIsRefused) {
  RegisteredUser user = register_user(*server, "revoked_user", with({}, "10.21.0.1"));
  ASSERT_FALSE(user.token.empty());
  // The check remembers the version it read; the deletion that raises it has it forgotten.
  EXPECT_EQ(server->get("/api/v1/auth/me", with(user.auth(), "10.21.0.2")).status, 200);

  EXPECT_EQ(server->request("DELETE", "/api/v1/auth/delete-account", "", with(user.auth(), "10.21.0.3")).status, 204);
  // The same token and address as in the request that succeeded before, so only the deletion in
  // between can explain the refusal.
  auto revoked = server->get("/api/v1/auth/me", with(user.auth(), "10.21.0.2"));
  EXPECT_EQ(revoked.status, 401);
  EXPECT_EQ(revoked.body, R"({"error":"Token has been revoked. Please log in again."})");
}

TEST_F(SpineAuth, JsonBodyRefusalsOfTheFramework) {
  struct Case {
    const char* name;
    HeaderList headers;
    std::string body;
    int status;
    std::string text_prefix;
  };
  // The limit is 25 * 1024 * 1024 = 26,214,400 bytes and the oversize body has one more. In "wrong
  // shape" the JSON itself is valid but the username is a number, hence 422 and not 400. Only the
  // start of each text is compared, as parser details may follow.
  const Case cases[] = {
      {"no content type", {}, R"({"username":"a","password":"b"})", 415,
       "Expected request with `Content-Type: application/json`"},
      {"text content type", {{"content-type", "text/plain"}}, "{}", 415,
       "Expected request with `Content-Type: application/json`"},
      {"malformed", {{"content-type", "application/json"}}, "{\"username\":", 400,
       "Failed to parse the request body as JSON: "},
      {"wrong shape", {{"content-type", "application/json; charset=utf-8"}}, R"({"username":5,"password":"x"})", 422,
       "Failed to deserialize the JSON body into the target type: "},
      {"oversize", {{"content-type", "application/json"}}, std::string(26'214'401, ' '), 413,
       "Failed to buffer the request body: length limit exceeded"},
  };
  int index = 0;
  for (const auto& c : cases) {
    auto response = server->request("POST", "/api/v1/auth/login", c.body,
                                    with(c.headers, "10.22.0." + std::to_string(++index)));
    EXPECT_EQ(response.status, c.status) << c.name << ": " << response.body;
    EXPECT_TRUE(response.body.starts_with(c.text_prefix)) << c.name << ": " << response.body;
    EXPECT_EQ(response.header("content-type"), "text/plain; charset=utf-8") << c.name;
  }
  EXPECT_TRUE(server->running());
}

TEST_F(SpineAuth, BodyAtTheLimitIsRead) {
  std::string body = R"({"username":"nobody","password":"x"})";
  // Pads with spaces up to exactly the limit. Whitespace after the value is allowed in JSON, so
  // the body still parses, and neither 413 nor 400 may come back.
  body.resize(26'214'400, ' ');
  auto response = server->post_json("/api/v1/auth/login", body, with({}, "10.23.0.1"));
  EXPECT_NE(response.status, 413);
  EXPECT_NE(response.status, 400) << response.body;
}

}  // namespace
}  // namespace tovik::test
