/*
 * Tests the caller check from the Authorization header to the user row, against a real database in
 * a temporary folder. with_header builds a request, runs authenticate and turns a refusal into the
 * response a client would get, so error_of can compare status and body as one string. The tests
 * then change the users table between checks. Because the state also holds remembered users, they
 * show whether a version raise gets past what was remembered.
 */
#include "server/auth/middleware.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "server/auth/jwt.hpp"
#include "server/auth/remembered_users.hpp"
#include "server/db/pool.hpp"
#include "server/http/refusal.hpp"

namespace tovik::auth {
namespace {

// Builds the users table by hand instead of running the migrations, with just the columns these
// tests need.
class AuthenticateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    dir_ = std::filesystem::temp_directory_path() / ("tovik-auth-test-" + std::to_string(random()));
    std::filesystem::create_directories(dir_);
    db::Options options;
    options.path = (dir_ / "test.db").string();
    options.create_if_missing = true;
    state_.db = db::Pool::create(options);
    state_.jwt_secret = "middleware-secret";
    // Without this memory in the state, the tests could not show that a remembered version gives
    // way to a raised one.
    state_.remembered_users = std::make_shared<RememberedUsers>();
    // u1 starts at token_version 0 by default, which is the version token() signs when it is given
    // none.
    ASSERT_TRUE(state_.db->execute_batch(
        "CREATE TABLE users (id TEXT PRIMARY KEY, username TEXT NOT NULL, token_version INTEGER NOT NULL DEFAULT 0);"
        "INSERT INTO users (id, username) VALUES ('u1', 'alice');"));
  }
  void TearDown() override {
    // Releases the pool before the folder that holds its file is deleted.
    state_.db.reset();
    std::filesystem::remove_all(dir_);
  }

  // The answer the service gives for the caller check.
  std::expected<AuthUser, http::Response> with_header(std::optional<std::string> value) {
    http::Request request;
    // No value means that no header is sent at all, which is a different case from an empty header
    // value.
    if (value) request.headers.add("Authorization", *value);
    auto caller = authenticate(state_, request);
    if (!caller) return std::unexpected(http::refusal_response(caller.error()));
    return std::move(*caller);
  }

  // Joins status and body, as in "401 {...}". An unexpected success is recorded as a failure and
  // returns an empty string, which matches none of the expected texts.
  static std::string error_of(const std::expected<AuthUser, http::Response>& result) {
    EXPECT_FALSE(result.has_value());
    return result ? "" : std::to_string(result.error().status) + " " + result.error().body;
  }

  std::string token(std::int64_t version = 0) {
    return *create_token(state_.jwt_secret, "u1", "alice", version, tovik::now());
  }

  AppState state_;
  std::filesystem::path dir_;
};

TEST_F(AuthenticateTest, ValidTokenYieldsTheCaller) {
  const auto caller = with_header("Bearer " + token());
  ASSERT_TRUE(caller.has_value());
  EXPECT_EQ(caller->user_id, "u1");
  EXPECT_EQ(caller->username, "alice");
}

TEST_F(AuthenticateTest, HeaderRefusals) {
  const std::string missing = R"(401 {"error":"Missing authorization header"})";
  const std::string format = R"(401 {"error":"Invalid authorization format"})";
  const std::string invalid = R"(401 {"error":"Invalid or expired token"})";
  // The rows follow three stages. A header that is absent or holds bytes outside ASCII counts as
  // missing, then the value must begin with exactly "Bearer " in that case and with that space,
  // and what follows must be a valid token. So "Bearer" alone is a format error, while "Bearer "
  // passes that stage and fails as an empty token.
  const struct {
    std::optional<std::string> header;
    std::string expected;
  } cases[] = {
      {std::nullopt, missing},
      {"Bearer " + token() + "\x80", missing},
      {"Bearer \xc3\xa9", missing},
      {"bearer " + token(), format},
      {"Bearer", format},
      {"Bearer" + token(), format},
      {"Token " + token(), format},
      {"Bearer\t" + token(), format},  // a tab is allowed text, but not the separator
      {"", format},
      {"Bearer ", invalid},
      {"Bearer  " + token(), invalid},  // the token is taken untrimmed
      {"Bearer " + token() + " ", invalid},
      {"Bearer " + *create_token("another-secret", "u1", "alice", 0, tovik::now()), invalid},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(with_header(c.header)), c.expected) << c.header.value_or("<none>");
  }
}

TEST_F(AuthenticateTest, BumpingTheVersionRevokesOlderTokens) {
  const std::string old_token = token(0);
  // The row moves to version 1 while the old token still carries 0. No check ran before this, so
  // nothing about u1 is remembered yet.
  ASSERT_TRUE(state_.db->execute("UPDATE users SET token_version = token_version + 1 WHERE id = 'u1'"));
  EXPECT_EQ(error_of(with_header("Bearer " + old_token)),
            R"(401 {"error":"Token has been revoked. Please log in again."})");
  EXPECT_TRUE(with_header("Bearer " + token(1)).has_value());
}

// Every shape of raise, once the change that made it is over, is what the next check sees, though
// the version of the token was remembered before; a raise rolled back changes nothing.
TEST_F(AuthenticateTest, RaisesReachTheNextCheckWhereverTheyRun) {
  struct Case {
    const char* what;
    // Lambdas without captures convert to this plain pointer. They return void because ASSERT
    // macros need it, and a failed ASSERT ends the lambda but not the loop that called it.
    void (*change)(const AppState& state);
    bool revokes;
  };
  const Case cases[] = {
      {"alone, on the pool",
       [](const AppState& state) {
         TokenRevocation revocation(state, "u1");
         ASSERT_TRUE(revocation.raise(*state.db, ""));
       },
       true},
      {"with other columns, in a committed transaction",
       [](const AppState& state) {
         // Declared before the transaction and therefore destroyed after it, since locals go in
         // reverse order. The revocation thus ends when the commit is already done.
         TokenRevocation revocation(state, "u1");
         auto tx = db::begin_immediate(*state.db);
         ASSERT_TRUE(tx);
         // value_or(0) turns a failed raise into 0, so one comparison catches both an error and a
         // result other than 1.
         ASSERT_EQ(revocation.raise(tx->conn(), "username = ?", "alicia").value_or(0), 1);
         ASSERT_TRUE(tx->commit());
       },
       true},
      {"in a transaction rolled back",
       [](const AppState& state) {
         TokenRevocation revocation(state, "u1");
         // This transaction is never committed, so its end undoes the raise, and the revocation
         // declared above it outlives that too.
         auto tx = db::begin_immediate(*state.db);
         ASSERT_TRUE(tx);
         ASSERT_TRUE(revocation.raise(tx->conn(), ""));
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases share one database and earlier raises stay, so the version is read anew: 0 for the
    // first case, 1 for the second and 2 for the third.
    const auto stored = state_.db->query_one<std::int64_t>("SELECT token_version FROM users WHERE id = 'u1'");
    ASSERT_TRUE(stored);
    const std::string current = token(*stored);
    // This check comes before the change so that the current version is already remembered when
    // the raise happens.
    ASSERT_TRUE(with_header("Bearer " + current).has_value());
    c.change(state_);
    if (c.revokes) {
      EXPECT_EQ(error_of(with_header("Bearer " + current)),
                R"(401 {"error":"Token has been revoked. Please log in again."})");
      // A token with the next version must pass, which shows that the raise went up by exactly one
      // and did not lock the user out.
      EXPECT_TRUE(with_header("Bearer " + token(*stored + 1)).has_value());
    } else {
      EXPECT_TRUE(with_header("Bearer " + current).has_value());
    }
  }
}

TEST_F(AuthenticateTest, UnknownUserAndDatabaseFailure) {
  ASSERT_TRUE(state_.db->execute("DELETE FROM users WHERE id = 'u1'"));
  EXPECT_EQ(error_of(with_header("Bearer " + token())), R"(401 {"error":"User not found"})");

  // With the table gone the lookup itself fails. That must come out as a 500, not as a 401 that
  // blames the token.
  ASSERT_TRUE(state_.db->execute_batch("DROP TABLE users"));
  EXPECT_EQ(error_of(with_header("Bearer " + token())), R"(500 {"error":"Database error"})");
}

}  // namespace
}  // namespace tovik::auth
