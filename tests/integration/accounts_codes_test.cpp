/*
 * Checks mailed codes for e-mail verification and password reset, and password changes, against a
 * running server over HTTP. The code tests register an account, read its code from the mail that
 * the fixture's loopback mail API received, and send it back. SQL on the server's database moves
 * expiry times, so no test has to wait for a minute to pass. Two tests also hold a gateway socket
 * open to see that revoking its token closes it. The order of calls matters, since failed checks,
 * used codes and the wait between mails change what later requests get.
 */
#include <gtest/gtest.h>

#include "tests/integration/accounts_fixture.hpp"
#include "tests/integration/gateway_client.hpp"

namespace tovik::test {
namespace {

// One text serves wrong, used and expired codes, so the answer doesn't tell which it was.
constexpr std::string_view bad_verification = "Invalid or expired verification code";
constexpr std::string_view bad_reset = "Invalid or expired reset code";
constexpr std::string_view reset_sent = "If an account with that email exists, a reset code has been sent.";

using AccountsCodes = AccountsServer;

std::string code_body(const std::string& code) { return R"({"code":")" + code + R"("})"; }

// Six digits like a real code and sure to differ from it, so a refusal comes from the comparison
// and not from the form.
std::string other_code(const std::string& code) { return code == "123456" ? "654321" : "123456"; }

TEST_F(AccountsCodes, TheMailedCodeVerifiesTheAddressOnce) {
  const auto account = register_account("Ivy", "Ivy@Example.com");
  const std::string code = last_code_to("ivy@example.com");
  ASSERT_EQ(code.size(), 6u);
  const auto mail = mails_to("ivy@example.com").back();
  EXPECT_EQ(mail.at("subject"), "Verify your Tovik email");

  EXPECT_EQ(error_of(post("/auth/verify-email", code_body(other_code(code)), account.token)),
            error_body(400, bad_verification));
  // The code is not trimmed: a leading space makes it wrong. Neither failed try uses the code up,
  // as the next request shows.
  EXPECT_EQ(error_of(post("/auth/verify-email", code_body(" " + code), account.token)),
            error_body(400, bad_verification));
  const auto verified = post("/auth/verify-email", code_body(code), account.token);
  ASSERT_EQ(verified.status, 200) << verified.body;
  EXPECT_EQ(boost::json::parse(verified.body).at("email_verified"), true);
  EXPECT_EQ(boost::json::parse(get("/auth/me", account.token).body).at("email_verified"), true);

  // A used code is no longer live.
  EXPECT_EQ(error_of(post("/auth/verify-email", code_body(code), account.token)), error_body(400, bad_verification));
  const auto again = post("/auth/resend-verification", "", account.token);
  EXPECT_EQ(again.body, R"({"message":"Email already verified."})");
}

TEST_F(AccountsCodes, AnExpiredCodeIsRefused) {
  const auto account = register_account("Jack", "jack@example.com");
  const std::string code = last_code_to("jack@example.com");
  // A code whose expiry is now is expired.
  execute_sql("UPDATE email_verification_codes SET expires_at = CAST(strftime('%s','now') AS INTEGER)");
  EXPECT_EQ(error_of(post("/auth/verify-email", code_body(code), account.token)), error_body(400, bad_verification));
}

TEST_F(AccountsCodes, TheSixthCheckBurnsTheCodeAndAFreshCodeWorks) {
  const auto account = register_account("Kim", "kim@example.com");
  const std::string code = last_code_to("kim@example.com");
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(post("/auth/verify-email", code_body(other_code(code)), account.token).status, 400);
  }
  // Five failed checks are allowed. The sixth is refused with 429 even though the code is right,
  // and it burns the code, so the same request then gets the plain 400.
  EXPECT_EQ(error_of(post("/auth/verify-email", code_body(code), account.token)),
            error_body(429, "Too many failed attempts. Please request a new verification code."));
  EXPECT_EQ(error_of(post("/auth/verify-email", code_body(code), account.token)), error_body(400, bad_verification));

  // Resending is refused while the last code is younger than a minute.
  execute_sql("UPDATE email_verification_codes SET used = 0");
  const auto early = post("/auth/resend-verification", "", account.token);
  EXPECT_EQ(error_of(early), error_body(429, "Please wait before requesting another code"));
  // What is left of the minute: the code was issued within the last few seconds.
  const int wait = std::stoi(early.header("retry-after").value_or("0"));
  EXPECT_GE(wait, 50);
  EXPECT_LE(wait, 60);
  // The wait follows from the code's expiry, so moving the expiry back 60 seconds makes the code
  // count as a minute older without a sleep.
  execute_sql("UPDATE email_verification_codes SET expires_at = expires_at - 60");
  EXPECT_EQ(post("/auth/resend-verification", "", account.token).body, R"({"message":"Verification code sent."})");
  const std::string fresh = last_code_to("kim@example.com");
  // The mail from registration and the one just sent; the refused resend mailed nothing.
  EXPECT_EQ(mails_to("kim@example.com").size(), 2u);
  EXPECT_EQ(post("/auth/verify-email", code_body(fresh), account.token).status, 200);
}

TEST_F(AccountsCodes, VerifyNeedsATokenBeforeItReadsTheBody) {
  // The token is missing and the body is bad too. Getting the 401 shows that the token is checked
  // first.
  EXPECT_EQ(error_of(post("/auth/verify-email", "not json")), error_body(401, "Missing authorization header"));
}

TEST_F(AccountsCodes, ResetWithTheMailedCodeReplacesThePasswordAndRevokesTokens) {
  const auto account = register_account("Liam", "liam@example.com", "old password");
  const std::string other_device = sign_in("liam", "old password");
  const auto socket = GatewayClient::open_authenticated(server_->port(), other_device);
  // Waiting for this event makes sure the gateway has taken up the session, so the close seen
  // later is that of a live socket.
  ASSERT_TRUE(socket->next_of("presence_bulk"));

  const auto unknown = post("/auth/request-reset", R"({"email":"nobody@example.com"})");
  const auto known = post("/auth/request-reset", R"({"email":"  LIAM@example.com "})");
  EXPECT_EQ(known.status, 200);
  // Equal answers keep a caller from learning which addresses have accounts. The known address was
  // sent with spaces and capitals, and the mail found below shows that the server still matched
  // it.
  EXPECT_EQ(known.body, unknown.body);
  EXPECT_EQ(known.body, R"({"message":")" + std::string(reset_sent) + R"("})");
  const auto mail = mails_to("liam@example.com").back();
  EXPECT_EQ(mail.at("subject"), "Your Tovik password reset code");
  const std::string code = last_code_to("liam@example.com");

  // A second request within a minute sends nothing and keeps the first code.
  EXPECT_EQ(post("/auth/request-reset", R"({"email":"liam@example.com"})").body, known.body);
  EXPECT_EQ(mails_to("liam@example.com").size(), 2u);  // verification, then one reset

  auto reset = [&](const std::string& email, const std::string& with_code, const std::string& password) {
    return post("/auth/reset-password", R"({"email":")" + email + R"(","code":")" + with_code +
                                            R"(","new_password":")" + password + R"("})");
  };
  EXPECT_EQ(error_of(reset("liam@example.com", other_code(code), "new password")), error_body(400, bad_reset));
  // A code counts for its own account alone: with another address the right code gets the same
  // answer as a wrong one.
  EXPECT_EQ(error_of(reset("nobody@example.com", code, "new password")), error_body(400, bad_reset));
  // A refused new password leaves the code live.
  EXPECT_EQ(error_of(reset("liam@example.com", code, "short")),
            error_body(400, "Password must be at least 8 characters"));
  EXPECT_EQ(reset(" Liam@Example.com", code, "new password").body,
            R"({"message":"Password has been reset successfully."})");

  // Both tokens from before the reset must stop working: the one from registration and the one
  // from the later sign-in.
  for (const auto& token : {account.token, other_device}) {
    EXPECT_EQ(error_of(get("/auth/me", token)), error_body(401, "Token has been revoked. Please log in again."));
  }
  EXPECT_TRUE(socket->wait_closed());
  EXPECT_EQ(post("/auth/login", R"({"username":"liam","password":"old password"})").status, 401);
  EXPECT_EQ(get("/auth/me", sign_in("liam", "new password")).status, 200);
  // The code is used up.
  EXPECT_EQ(error_of(reset("liam@example.com", code, "third password")), error_body(400, bad_reset));
}

TEST_F(AccountsCodes, ResetCodeChecksRunOut) {
  register_account("Mia", "mia@example.com");
  post("/auth/request-reset", R"({"email":"mia@example.com"})");
  const std::string code = last_code_to("mia@example.com");
  const std::string wrong = R"({"email":"mia@example.com","code":")" + other_code(code) + R"(","new_password":"new password"})";
  // The new password in these bodies would be accepted, so each 400 is down to the wrong code.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(post("/auth/reset-password", wrong).status, 400);
  const std::string right = R"({"email":"mia@example.com","code":")" + code + R"(","new_password":"new password"})";
  EXPECT_EQ(error_of(post("/auth/reset-password", right)),
            error_body(429, "Too many failed attempts. Please request a new reset code."));
  // The five failures also hold the account, so its code is never checked again in this window.
  EXPECT_EQ(error_of(post("/auth/reset-password", right)),
            error_body(429, "Too many failed attempts. Please request a new reset code."));
}

TEST_F(AccountsCodes, WrongResetCodesCountPerAccountAcrossFreshCodes) {
  register_account("Max", "max@example.com", "old password");
  const auto reset = [&](const std::string& code) {
    return post("/auth/reset-password",
                R"({"email":"max@example.com","code":")" + code + R"(","new_password":"new password"})");
  };
  post("/auth/request-reset", R"({"email":"max@example.com"})");
  const std::string first = last_code_to("max@example.com");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(error_of(reset(other_code(first))), error_body(400, bad_reset));

  // A fresh code a minute later starts with five checks of its own, but the account has two left.
  execute_sql("UPDATE password_reset_codes SET expires_at = expires_at - 60");
  post("/auth/request-reset", R"({"email":"max@example.com"})");
  const std::string second = last_code_to("max@example.com");
  for (int i = 0; i < 2; ++i) EXPECT_EQ(error_of(reset(other_code(second))), error_body(400, bad_reset));
  // Three failures with the first code and two with the second make the account's five. The second
  // code itself has had two checks, so this 429 for the right code comes from the account's count.
  EXPECT_EQ(error_of(reset(second)), error_body(429, "Too many failed attempts. Please request a new reset code."));
  // The hold covers resets and not signing in, and the old password still works because no reset
  // went through.
  EXPECT_EQ(post("/auth/login", R"({"username":"Max","password":"old password"})").status, 200);
}

TEST_F(AccountsCodes, ChangePasswordChecksTheCurrentOneAndSignsOutOtherTokens) {
  const auto account = register_account("Nora", "nora@example.com", "old password");
  const auto socket = GatewayClient::open_authenticated(server_->port(), account.token);
  ASSERT_TRUE(socket->next_of("presence_bulk"));
  EXPECT_EQ(get("/auth/me", account.token).status, 200);  // the token check remembers its version
  // The new password is too short as well. The 401 shows that the current password is checked
  // before the new one is judged.
  EXPECT_EQ(error_of(post("/auth/change-password", R"({"current_password":"not it at all","new_password":"x"})",
                          account.token)),
            error_body(401, "Current password is incorrect"));
  const auto changed =
      post("/auth/change-password", R"({"current_password":"old password","new_password":"new password"})", account.token);
  ASSERT_EQ(changed.status, 200) << changed.body;
  const auto body = boost::json::parse(changed.body).as_object();
  EXPECT_EQ(body.at("user"), boost::json::value(account.user));
  const std::string fresh(body.at("token").as_string());
  EXPECT_EQ(get("/auth/me", fresh).status, 200);
  // This token was accepted before the change, so what the server remembered about it must not
  // outlast the new password.
  EXPECT_EQ(error_of(get("/auth/me", account.token)), error_body(401, "Token has been revoked. Please log in again."));
  // The socket opened with the revoked token is closed as well.
  EXPECT_TRUE(socket->wait_closed());
  // The server ends the socket with a close frame and doesn't just drop the connection.
  EXPECT_TRUE(socket->got_close_frame());
  EXPECT_EQ(get("/auth/me", sign_in("nora", "new password")).status, 200);
}

}  // namespace
}  // namespace tovik::test
