/*
 * Runs the sign-in, password reset, verification and settings handlers against the test database
 * that AccountDb provides. A handler is called either directly with the inherited state_ or
 * through run_route with a bearer token, and the tests compare answers and stored rows with what
 * they expect. Both ways share state_, so a limiter or broker placed there is the one the handlers
 * work with. The tests cover account lockout under a full failure table, the cleanup behind the
 * assistant switch, badge grants, and one-time codes that must be used up together with the change
 * they allow.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>

#include "server/auth/email_codes.hpp"
#include "server/auth/jwt.hpp"
#include "server/auth/password.hpp"
#include "server/http/rate_limit.hpp"
#include "server/routes/auth.hpp"
#include "server/routes/user_settings.hpp"
#include "server/ws/broker.hpp"
#include "shared/ids.hpp"
#include "tests/auth/account_db.hpp"
#include "tests/support/route_call.hpp"

namespace tovik::routes {
namespace {

// An empty token leaves the authorization header out altogether, which gives the request of
// somebody who is not signed in.
http::Request json_request(http::Method method, std::string body, const std::string& token = {}) {
  http::Request request;
  request.method = method;
  request.headers.add("content-type", "application/json");
  if (!token.empty()) request.headers.add("authorization", "Bearer " + token);
  request.body = std::move(body);
  return request;
}

// Adds a new limiter and connection broker to the inherited state_ for each test, after the base
// set-up has run, so no failure count or subscription carries over from one test to the next.
class AccountRoutes : public tovik::auth::testing::AccountDb {
 protected:
  void SetUp() override {
    AccountDb::SetUp();
    state_.login_limiter = std::make_shared<RateLimiter>(5, 900);
    state_.broker = std::make_shared<ws::ConnectionBroker>();
  }

  // The 0 is the token version, so the token works only while the user's token_version is still 0.
  // A password reset raises that number, and a test that goes on after one must build its own
  // token.
  std::string token_for(const std::string& id) {
    return *tovik::auth::create_token(state_.jwt_secret, id, "user-" + id, 0, tovik::now());
  }

  // Reads one integer from the first row, so it also serves for a flag column such as
  // email_verified and not just for COUNT.
  std::int64_t count(const std::string& sql) { return *pool().query_one<std::int64_t>(sql); }
};

// Both values are pasted into the JSON unescaped, so they must hold no quote or backslash. The
// address is set by hand because no connection stands behind the request.
http::Request sign_in_from(const std::string& address, const std::string& username, const std::string& password) {
  auto request = json_request(http::Method::post, R"({"username":")" + username + R"(","password":")" + password + R"("})");
  request.peer_ip = address;
  return request;
}

// Whatever fills the failed-sign-in table, an account's owner still signs in with his password, and
// five wrong passwords still lock his account.
TEST_F(AccountRoutes, AFullFailureTableNeitherLocksOwnersOutNorLetsGuessesThrough) {
  // The limiter's clock stands still, so however long the fill takes on a slow machine no failure
  // ages out, and the retry-after value can be compared exactly.
  const auto clock_at = std::chrono::steady_clock::time_point{} + std::chrono::hours(1000);
  const struct {
    const char* fill;
    std::function<void(AppState&)> filled;
  } cases[] = {
      {"100,000 sign-ins with made-up names from 10,000 addresses",
       [](AppState& state) {
         for (int i = 0; i < 100'000; ++i) {
           auto request = sign_in_from("10.1." + std::to_string(i % 10'000 / 250) + "." + std::to_string(i % 250),
                                       "nobody-" + std::to_string(i), "wrong password");
           const auto answer = auth_routes::login(state, request);
           ASSERT_EQ(answer.status, 401u) << i;  // a made-up name locks nothing
         }
         EXPECT_EQ(state.login_limiter->size(), 0u) << "no key for a name without an account";
       }},
      {"100,000 keys holding one failure each",
       [](AppState& state) {
         // Fills the limiter directly, without the route, with one recorded attempt per key. The
         // size check below asks for nine tenths only, so the limiter may drop some keys on the
         // way.
         for (std::size_t i = 0; i < RateLimiter::max_keys; ++i) state.login_limiter->check("login:account-" + std::to_string(i));
         EXPECT_GE(state.login_limiter->size(), RateLimiter::max_keys * 9 / 10);
       }},
  };
  add_user("u1", "2024-01-01T00:00:00+00:00");
  // Sets a password the test knows. Both cases share this row, and neither changes it.
  ASSERT_TRUE(pool().execute("UPDATE users SET password_hash = ? WHERE id = 'u1'",
                             *tovik::auth::hash_password_blocking("right password")));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fill);
    // A new limiter for each case: the first one ends with the account locked, and that lock would
    // otherwise refuse the second case's opening sign-in.
    state_.login_limiter = std::make_shared<RateLimiter>(5, 900, [&] { return clock_at; });
    c.filled(state_);

    // With the table full, the owner's first sign-in must still pass.
    auto request = sign_in_from("10.9.0.1", "user-u1", "right password");
    EXPECT_EQ(auth_routes::login(state_, request).status, 200u);
    for (int i = 0; i < 5; ++i) {
      request = sign_in_from("10.9.0." + std::to_string(i + 2), "USER-U1", "wrong password");
      EXPECT_EQ(auth_routes::login(state_, request).status, 401u) << i;
    }
    // The sixth attempt has the right password and another new address, and is refused all the
    // same: while the lock holds, the password does not help.
    request = sign_in_from("10.9.0.9", "user-u1", "right password");
    const auto locked = auth_routes::login(state_, request);
    EXPECT_EQ(locked.status, 429u);
    EXPECT_EQ(locked.body, R"({"error":"Too many failed login attempts for this account. Try again later."})");
    // No time has passed on the fixed clock, so the full window of 900 is still ahead and the
    // header says 901. A missing header compares as an empty text instead of being dereferenced.
    EXPECT_EQ(locked.headers.find("retry-after") ? *locked.headers.find("retry-after") : "", "901");
  }
}

// Gives u1 two conversations with matching rows, one with system-tovik and one with u2, so that a
// delete which is too wide shows up as a loss in dm-friend.
TEST_F(AccountRoutes, SwitchingTheAssistantOffRemovesOnlyThatConversation) {
  add_user("u1", "2024-01-01T00:00:00+00:00");
  add_user("u2", "2024-01-01T00:00:01+00:00");
  // Conversations store the smaller id first; "system-tovik" sorts after "u1".
  ASSERT_TRUE(pool().execute_batch(
      "INSERT INTO dm_channels (id, user1_id, user2_id, created_at) VALUES "
      "('dm-ai', 'system-tovik', 'u1', '2024-01-01T00:00:00+00:00'),"
      "('dm-friend', 'u1', 'u2', '2024-01-01T00:00:00+00:00');"
      "INSERT INTO messages (id, channel_id, author_id, content, nonce, sequence, created_at) VALUES "
      "('m-ai', 'dm-ai', 'u1', 'hi', '', 1, '2024-01-01T00:00:00+00:00'),"
      "('m-friend', 'dm-friend', 'u1', 'hi', '', 1, '2024-01-01T00:00:00+00:00');"
      "INSERT INTO read_markers (user_id, channel_id, last_read_sequence, updated_at) VALUES "
      "('u1', 'dm-ai', 1, '2024-01-01T00:00:00+00:00'), ('u1', 'dm-friend', 1, '2024-01-01T00:00:00+00:00');"));
  // The id serves as both the key of the row and the name of the file in uploads_dir, which is how
  // the two belong together.
  const std::string attachment = new_id();
  ASSERT_TRUE(pool().execute("INSERT INTO attachments (id, message_id, channel_id, uploader_id, filename, "
                             "content_type, size, created_at) VALUES (?, 'm-ai', 'dm-ai', 'u1', 'a.txt', "
                             "'text/plain', 1, '2024-01-01T00:00:00+00:00')",
                             attachment));
  std::filesystem::create_directories(state_.uploads_dir);
  const auto stored_file = std::filesystem::path(state_.uploads_dir) / attachment;
  // The stream is a temporary, so the file is written and closed before the route runs.
  std::ofstream(stored_file) << "x";

  auto request = json_request(http::Method::put, R"({"ai_bot_enabled":false})", token_for("u1"));
  const auto answer = tovik::testing::run_route(state_, &user_settings::update_my_settings, request);
  EXPECT_EQ(answer.status, 200u);
  // Compares the whole text: the answer names all four settings, in this order, although the
  // request sent only one.
  EXPECT_EQ(answer.body,
            R"({"ai_bot_enabled":false,"badges_enabled":false,"game_activity_enabled":false,"share_diagnostics":false})");

  EXPECT_EQ(count("SELECT COUNT(*) FROM dm_channels WHERE id = 'dm-ai'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE channel_id = 'dm-ai'"), 0);
  // No condition is needed, as the test stored a single attachment.
  EXPECT_EQ(count("SELECT COUNT(*) FROM attachments"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM read_markers WHERE channel_id = 'dm-ai'"), 0);
  // The file has to go along with its row, or it would stay on disk with nothing pointing to it.
  EXPECT_FALSE(std::filesystem::exists(stored_file));
  EXPECT_EQ(count("SELECT COUNT(*) FROM dm_channels WHERE id = 'dm-friend'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE channel_id = 'dm-friend'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM read_markers WHERE channel_id = 'dm-friend'"), 1);

  // Repeating it with nothing left to remove still answers the settings.
  request = json_request(http::Method::put, R"({"ai_bot_enabled":false})", token_for("u1"));
  EXPECT_EQ(tovik::testing::run_route(state_, &user_settings::update_my_settings, request).status, 200u);
}

// Only u1 sends a request, yet u2, added with the switch already on, must get badges too. u3 keeps
// the default and must get none.
TEST_F(AccountRoutes, SwitchingBadgesOnGrantsFromStoredDataForEveryoneWithBadgesOn) {
  add_user("u1", "2024-01-01T00:00:00+00:00");
  add_user("u2", "2024-01-01T00:00:01+00:00", true);
  add_user("u3", "2024-01-01T00:00:02+00:00");
  auto request = json_request(http::Method::put, R"({"badges_enabled":true})", token_for("u1"));
  EXPECT_EQ(tovik::testing::run_route(state_, &user_settings::update_my_settings, request).status, 200u);
  EXPECT_FALSE(badges_of("u1").empty());
  EXPECT_FALSE(badges_of("u2").empty());
  EXPECT_TRUE(badges_of("u3").empty());
}

// A failure to retire the code must not leave the change in force while the code stays live.
TEST_F(AccountRoutes, ResetAndVerificationKeepChangeAndCodeTogether) {
  // The reset request names the account by its address, so the user needs one as well as a known
  // old password.
  add_user("u1", "2024-01-01T00:00:00+00:00");
  ASSERT_TRUE(pool().execute("UPDATE users SET email = 'u1@example.com', password_hash = ? WHERE id = 'u1'",
                             *tovik::auth::hash_password_blocking("old password")));
  const auto now = tovik::unix_seconds(tovik::now());
  const auto reset_code = tovik::auth::store_new_code(pool(), state_.jwt_secret, tovik::auth::CodeKind::password_reset, "u1", now);
  const auto verify_code =
      tovik::auth::store_new_code(pool(), state_.jwt_secret, tovik::auth::CodeKind::email_verification, "u1", now);
  // The triggers below make SQLite abort each UPDATE that sets used, so retiring a code fails
  // while other writes to users still work.
  ASSERT_TRUE(reset_code && verify_code);
  ASSERT_TRUE(pool().execute_batch(
      "CREATE TRIGGER refuse_reset_used BEFORE UPDATE OF used ON password_reset_codes "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END;"
      "CREATE TRIGGER refuse_verify_used BEFORE UPDATE OF used ON email_verification_codes "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END;"));

  auto reset = json_request(http::Method::post, R"({"email":"u1@example.com","code":")" + *reset_code +
                                                    R"(","new_password":"new password"})");
  EXPECT_EQ(auth_routes::reset_password(state_, reset).status, 500u);
  // The old hash and version 0 show that the new password was undone together with the failed
  // step.
  const auto stored = *pool().query_one<std::string, std::int64_t>("SELECT password_hash, token_version FROM users WHERE id = 'u1'");
  EXPECT_EQ(tovik::auth::verify_password_blocking("old password", std::get<0>(stored)), true);
  EXPECT_EQ(std::get<1>(stored), 0);

  // This token still carries version 0. Had the failed reset raised the version, the answer would
  // be 401 and not 500.
  auto verify = json_request(http::Method::post, R"({"code":")" + *verify_code + R"("})", token_for("u1"));
  EXPECT_EQ(tovik::testing::run_route(state_, &auth_routes::verify_email, verify).status, 500u);
  EXPECT_EQ(count("SELECT email_verified FROM users WHERE id = 'u1'"), 0);

  // Once the codes can be retired again, both go through.
  ASSERT_TRUE(pool().execute_batch("DROP TRIGGER refuse_reset_used; DROP TRIGGER refuse_verify_used;"));
  // The same code is sent again, which works only because the failed attempt left it unused.
  reset = json_request(http::Method::post, R"({"email":"u1@example.com","code":")" + *reset_code +
                                               R"(","new_password":"new password"})");
  EXPECT_EQ(auth_routes::reset_password(state_, reset).status, 200u);
  verify = json_request(http::Method::post, R"({"code":")" + *verify_code + R"("})", token_for("u1"));
  // The reset revoked the token.
  EXPECT_EQ(tovik::testing::run_route(state_, &auth_routes::verify_email, verify).status, 401u);
  // The reset moved token_version from 0 to 1, so this token is built by hand with version 1.
  verify = json_request(http::Method::post, R"({"code":")" + *verify_code + R"("})",
                        *tovik::auth::create_token(state_.jwt_secret, "u1", "user-u1", 1, tovik::now()));
  EXPECT_EQ(tovik::testing::run_route(state_, &auth_routes::verify_email, verify).status, 200u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM password_reset_codes WHERE used = 0"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM email_verification_codes WHERE used = 0"), 0);
}

}  // namespace
}  // namespace tovik::routes
