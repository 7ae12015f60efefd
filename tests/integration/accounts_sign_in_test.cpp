/*
 * Checks how accounts are registered, signed in and kept signed in. The tests post to the auth
 * routes and compare status and error text, covering name and address conflicts, the lock after
 * five failed passwords, token refresh and the browser session cookie. Where a state is awkward to
 * reach by request, such as an account without a password hash, SQL sets it directly. Login
 * failures add up per account name, so the number and order of attempts in each lock test matter.
 */
#include <gtest/gtest.h>

#include "tests/integration/accounts_fixture.hpp"

namespace tovik::test {
namespace {

// The same text answers a wrong password, a name without an account and an account without a
// usable hash, so a caller cannot tell these cases apart.
constexpr std::string_view bad_credentials = "Invalid username or password";
constexpr std::string_view locked = "Too many failed login attempts for this account. Try again later.";

using AccountsSignIn = AccountsServer;

TEST_F(AccountsSignIn, RegistrationAnswersTheStoredRecordAndMeReadsIt) {
  // The spaces and capitals are there to be normalised: the address is stored trimmed and in lower
  // case, while the username keeps its capitals.
  const auto account = register_account("Alice", "  Alice.Smith@Example.COM ");
  ASSERT_FALSE(account.token.empty());
  EXPECT_EQ(account.user.at("username"), "Alice");
  EXPECT_EQ(account.user.at("display_name"), "Alice");
  EXPECT_EQ(account.user.at("email"), "alice.smith@example.com");
  EXPECT_EQ(account.user.at("email_verified"), false);
  EXPECT_TRUE(account.user.at("avatar").is_null());
  EXPECT_EQ(account.user.at("id").as_string().size(), 36u);

  const auto me = get("/auth/me", account.token);
  ASSERT_EQ(me.status, 200);
  EXPECT_EQ(boost::json::parse(me.body), boost::json::value(account.user));

  // The verification mail went to the stored form of the address.
  EXPECT_EQ(mails_to("alice.smith@example.com").size(), 1u);
}

TEST_F(AccountsSignIn, RegistrationConflictsIgnoreLetterCase) {
  register_account("Alice", "alice@example.com");
  const std::string conflict = error_body(409, "Registration failed — email or username unavailable");
  EXPECT_EQ(error_of(post("/auth/register", R"({"username":"aLiCe","email":"other@example.com","password":"correct horse"})")),
            conflict);
  // The leading space and the capitals must be removed before the comparison, otherwise this
  // address would count as a new one.
  EXPECT_EQ(error_of(post("/auth/register", R"({"username":"bob","email":" ALICE@example.com","password":"correct horse"})")),
            conflict);
  // The duplicate checks come before the password rule.
  EXPECT_EQ(error_of(post("/auth/register", R"({"username":"ALICE","email":"x@example.com","password":"short"})")),
            conflict);
  EXPECT_EQ(error_of(post("/auth/register", R"({"username":"carol","email":"no-at-sign","password":"correct horse"})")),
            error_body(400, "Invalid email address"));
  // Seven characters, one short of the minimum. The name and address are free, so the password
  // rule is what refuses it.
  EXPECT_EQ(error_of(post("/auth/register", R"({"username":"carol","email":"c@example.com","password":"1234567"})")),
            error_body(400, "Password must be at least 8 characters"));
}

TEST_F(AccountsSignIn, FiveFailuresLockTheNameEvenForTheRightPassword) {
  register_account("Dana", "dana@example.com", "right password");
  // Even rounds send DANA and odd rounds dana, so three failures come under one spelling and two
  // under the other. Only a count shared by both spellings reaches five.
  for (int i = 0; i < 5; ++i) {
    // Other letter case counts against the same name.
    const auto response = post("/auth/login", i % 2 ? R"({"username":"dana","password":"wrong password"})"
                                                    : R"({"username":"DANA","password":"wrong password"})");
    EXPECT_EQ(error_of(response), error_body(401, bad_credentials)) << i;
  }
  const auto refused = post("/auth/login", R"({"username":"Dana","password":"right password"})");
  EXPECT_EQ(error_of(refused), error_body(429, locked));
  // The window of 900 s began with the first failure a moment ago.
  const int wait = std::stoi(refused.header("retry-after").value_or("0"));
  // The lower bound leaves ten seconds for the attempts themselves. A missing header reads as 0
  // and fails here.
  EXPECT_GE(wait, 890);
  EXPECT_LE(wait, 901);
}

TEST_F(AccountsSignIn, TheRightPasswordClearsEarlierFailures) {
  register_account("Eve", "eve@example.com", "right password");
  // Four failures are one short of the lock, so the right password is still judged.
  for (int i = 0; i < 4; ++i) post("/auth/login", R"({"username":"eve","password":"nope nope"})");
  const auto signed_in = post("/auth/login", R"({"username":"EVE","password":"right password"})");
  ASSERT_EQ(signed_in.status, 200) << signed_in.body;
  const auto body = boost::json::parse(signed_in.body).as_object();
  EXPECT_EQ(body.at("status"), "ok");
  EXPECT_EQ(body.at("user").at("username"), "Eve");
  // Without the reset, the first of these would be the fifth failure and the sign-in at the end
  // would be locked out. With it the count stands at four again.
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(post("/auth/login", R"({"username":"eve","password":"nope nope"})").status, 401);
  }
  EXPECT_EQ(post("/auth/login", R"({"username":"eve","password":"right password"})").status, 200);
}

TEST_F(AccountsSignIn, AnAccountWithoutAUsablePasswordHashIsAFailedAttempt) {
  // The built-in assistant account holds a marker instead of a password hash; so do accounts made
  // by external sign-in ("!oauth") and deleted ones ("").
  register_account("Frank", "frank@example.com");
  execute_sql("UPDATE users SET password_hash = '!oauth' WHERE username = 'Frank'");
  // Five refusals followed by a 429 show that these attempts are counted like wrong passwords,
  // although no password could have matched. Tovik needs no registration because the server
  // creates that account itself.
  for (const char* name : {"Tovik", "Frank"}) {
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(error_of(post("/auth/login", R"({"username":")" + std::string(name) + R"(","password":"anything1"})")),
                error_body(401, bad_credentials))
          << name;
    }
    EXPECT_EQ(post("/auth/login", R"({"username":")" + std::string(name) + R"(","password":"anything1"})").status, 429)
        << name;
  }
}

TEST_F(AccountsSignIn, NamesWithoutAnAccountLockNothingAndTellNothing) {
  register_account("Hal", "hal@example.com", "right password");
  // Sends the login with a client address of its own in x-forwarded-for, so that these attempts
  // are counted against that address.
  const auto from = [&](const char* address, const std::string& name, const char* password) {
    return server_->post_json("/api/v1/auth/login",
                              R"({"username":")" + name + R"(","password":")" + password + R"("})",
                              HeaderList{{"x-forwarded-for", address}});
  };
  // More made-up names than an account's lock allows: each is answered as a wrong password, so the
  // answers never tell which names have accounts (only the address's sign-in limit counts them).
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(error_of(from("10.66.0.1", "ghost" + std::to_string(i), "boo boo boo")), error_body(401, bad_credentials))
        << i;
  }
  // Hal's first failure comes after seven failed logins from the same address and is still an
  // ordinary 401. The right password then works, so the made-up names have not used up his
  // attempts.
  EXPECT_EQ(error_of(from("10.66.0.1", "hal", "wrong password")), error_body(401, bad_credentials));
  EXPECT_EQ(from("10.66.0.1", "hal", "right password").status, 200);
}

TEST_F(AccountsSignIn, RefreshMintsAnotherTokenAndKeepsTheOldOne) {
  const auto account = register_account("Gina", "gina@example.com");
  const auto refreshed = post("/auth/refresh", "", account.token);
  ASSERT_EQ(refreshed.status, 200) << refreshed.body;
  const std::string fresh(boost::json::parse(refreshed.body).at("token").as_string());
  EXPECT_EQ(get("/auth/me", fresh).status, 200);
  // Refreshing revokes nothing: both tokens stay valid side by side.
  EXPECT_EQ(get("/auth/me", account.token).status, 200);
  EXPECT_EQ(error_of(post("/auth/refresh", "")), error_body(401, "Missing authorization header"));
}

TEST_F(AccountsSignIn, TheBrowserSessionCookieRenewsTheTokenUntilSignOutOrRevocation) {
  const auto account = register_account("Iris", "iris@example.com", "first password");
  const auto planted = post("/auth/refresh", "", account.token);
  ASSERT_EQ(planted.status, 200) << planted.body;
  const std::string stored = cookie_token(planted);
  EXPECT_EQ(stored, boost::json::parse(planted.body).at("token").as_string());
  // 1209600 seconds are 14 days of 86400 seconds.
  EXPECT_NE(planted.header("set-cookie")->find("; Max-Age=1209600"), std::string::npos);

  // A reload: no bearer header, only the cookie, among others of the page's origin.
  auto with_cookie = [&](const std::string& cookies) {
    HeaderList list = headers();
    list.emplace_back("cookie", cookies);
    list.emplace_back("content-type", "application/json");
    return server_->request("POST", "/api/v1/auth/refresh", "", list);
  };
  // The session cookie stands between two others, so the server has to pick it out by name and
  // stop at the semicolon.
  const auto restored = with_cookie("theme=dark; tovik_session=" + stored + "; other=1");
  ASSERT_EQ(restored.status, 200) << restored.body;
  const std::string renewed(boost::json::parse(restored.body).at("token").as_string());
  EXPECT_EQ(cookie_token(restored), renewed);
  EXPECT_EQ(get("/auth/me", renewed).status, 200);

  // The cookie is read by the refresh route only.
  HeaderList cookie_only = headers();
  cookie_only.emplace_back("cookie", "tovik_session=" + stored);
  // The same cookie that has just renewed a session does not authenticate an ordinary route; those
  // need the bearer header.
  EXPECT_EQ(server_->get("/api/v1/auth/me", cookie_only).status, 401);

  // An empty error means that only the status and the absent cookie are checked for that row.
  struct Case {
    std::string label;
    std::string cookies;
    std::string error;
  };
  const Case refused[] = {
      {"empty", "tovik_session=", R"(401 {"error":"Missing authorization header"})"},
      {"not a token", "tovik_session=abc", ""},
  };
  for (const auto& c : refused) {
    const auto answer = with_cookie(c.cookies);
    EXPECT_EQ(answer.status, 401) << c.label;
    // A refused refresh must not plant a cookie, since it has no token to hand out.
    EXPECT_FALSE(answer.header("set-cookie")) << c.label;
    if (!c.error.empty()) {
      EXPECT_EQ(error_of(answer), c.error) << c.label;
    }
  }

  // Sign-out removes it.
  const auto signed_out = server_->request("DELETE", "/api/v1/auth/refresh", "", headers());
  EXPECT_EQ(signed_out.status, 204);
  ASSERT_TRUE(signed_out.header("set-cookie"));
  EXPECT_TRUE(signed_out.header("set-cookie")->starts_with("tovik_session=; Path=/api/v1/auth/refresh; Max-Age=0"));

  // A password change revokes the cookie's token like any other.
  const auto changed = post("/auth/change-password",
                            R"({"current_password":"first password","new_password":"second password"})", renewed);
  // The renewed token is still accepted here, so the sign-out above only removed the cookie and
  // did not revoke tokens.
  ASSERT_EQ(changed.status, 200) << changed.body;
  // This is the first cookie's token, not the one that made the change. Both were issued before
  // the change, and the older one is refused as well.
  EXPECT_EQ(with_cookie("tovik_session=" + stored).status, 401);
}

TEST_F(AccountsSignIn, EveryAnswerThatHandsOutATokenKeepsItInTheBrowserSessionCookie) {
  // A browser that reloads after any of them comes back with the token it was last given, never
  // one that a password change has since revoked.
  const auto registered = post("/auth/register",
                               R"({"username":"Jade","password":"first password","email":"jade@example.com"})");
  const auto signed_in = post("/auth/login", R"({"username":"jade","password":"first password"})");
  const std::string token(boost::json::parse(signed_in.body).at("token").as_string());
  const auto changed = post("/auth/change-password",
                            R"({"current_password":"first password","new_password":"second password"})", token);
  // The three answers may use different success codes, so any status below 300 is accepted before
  // the body is parsed for its token.
  for (const auto* answer : {&registered, &signed_in, &changed}) {
    ASSERT_LT(answer->status, 300) << answer->body;
    EXPECT_EQ(cookie_token(*answer), boost::json::parse(answer->body).at("token").as_string()) << answer->body;
  }
  EXPECT_EQ(get("/auth/me", cookie_token(changed)).status, 200);
}

TEST_F(AccountsSignIn, SecondFactorAccountsGetATicketInsteadOfAToken) {
  register_account("Hank", "hank@example.com", "right password");
  // No setup has been run, so there is no secret behind the flag. The flag alone makes the
  // password step answer with a ticket.
  execute_sql("UPDATE users SET totp_enabled = 1 WHERE username = 'Hank'");
  const auto response = post("/auth/login", R"({"username":"hank","password":"right password"})");
  ASSERT_EQ(response.status, 200) << response.body;
  const auto body = boost::json::parse(response.body).as_object();
  EXPECT_EQ(body.at("status"), "pending_2fa");
  EXPECT_EQ(body.at("ticket").as_string().size(), 36u);
  EXPECT_FALSE(body.contains("token"));
  // The password is judged first: a wrong one gets a plain 401 and no hint that a second factor is
  // on.
  EXPECT_EQ(post("/auth/login", R"({"username":"hank","password":"wrong password"})").status, 401);
}

}  // namespace
}  // namespace tovik::test
