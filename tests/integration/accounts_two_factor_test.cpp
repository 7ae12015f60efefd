/*
 * Checks two-factor sign-in from setup to switching it off. The fixture enrols an account by
 * reading the secret from the setup answer and computing codes with a separate reference
 * implementation; a password login then yields a ticket, which the second step trades for a token.
 * Three pieces of server state run through the tests: the last authenticator step spent, the count
 * of failed proofs and the ticket, which serves for one try. Enrolling spends the current step, so
 * later proofs use the next step, a recovery code or a cleared step record.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "tests/auth/totp_reference.hpp"
#include "tests/integration/accounts_fixture.hpp"
#include "tests/integration/gateway_client.hpp"

namespace tovik::test {
namespace {

namespace json = boost::json;
using auth::testing::reference_base32_decode;
using auth::testing::reference_totp;
using auth::testing::reference_totp_now;
using Secret = std::vector<std::uint8_t>;

constexpr std::string_view revoked = "Token has been revoked. Please log in again.";
// The status beside this text depends on the route: the second step of a sign-in answers 401,
// while enable and regenerate, whose caller already holds a token, answer 400.
constexpr std::string_view invalid_code = "Invalid 2FA code";
constexpr std::string_view bad_ticket = "Invalid or expired login ticket";
constexpr std::string_view too_many = "Too many failed 2FA attempts. Try again later.";

// Serialising through the JSON library escapes whatever the code holds, which the test that adds a
// newline to a code relies on.
std::string code_body(const std::string& code) { return json::serialize(json::object{{"code", code}}); }

// A six-digit text that no step from two before to two after now accepts.
std::string wrong_code(const Secret& secret) {
  const auto now = static_cast<std::int64_t>(std::time(nullptr));
  std::set<std::string> live;
  // Covers the times from 60 seconds before now to 60 seconds after, one code for each 30-second
  // step. The wider range keeps the result wrong even if the clock moves into the next step before
  // the code is used.
  for (int step = -2; step <= 2; ++step) live.insert(reference_totp(secret, now + step * 30));
  // No end condition is needed: the set holds at most five codes, so one of the first six
  // candidates is free. The zero padding matters, since 7 has to be compared as 000007.
  for (int n = 0;; ++n) {
    char text[12];
    std::snprintf(text, sizeof text, "%06d", n);
    if (!live.contains(text)) return text;
  }
}

// The code of the step after now: still accepted, and later than a step spent just before.
std::string next_code(const Secret& secret) {
  // If enrolling spent step 100, this gives the code of step 101, which counts as later than the
  // last one spent. It serves for one proof; a second call within the same 30 seconds returns the
  // same code.
  return reference_totp(secret, static_cast<std::int64_t>(std::time(nullptr)) + 30);
}

class AccountsTwoFactor : public AccountsServer {
 protected:
  // The token is the one that enable answered with. The token used for enrolling is revoked by
  // then, so tests must go on with this one.
  struct Enrolled {
    Secret secret;
    std::vector<std::string> recovery_codes;
    std::string token;
  };

  // Starts enrolment and returns the secret as raw bytes, the form the reference functions take. A
  // failed request is recorded as a test failure and gives an empty secret.
  Secret set_up(const std::string& token) {
    const auto answer = post("/auth/2fa/setup", "", token);
    EXPECT_EQ(answer.status, 200) << answer.body;
    if (answer.status != 200) return {};
    return reference_base32_decode(json::parse(answer.body).at("secret").as_string());
  }

  // Runs setup and then enable with the code of the current step, which leaves that step spent. If
  // enable fails, only the secret is filled in, and the recovery codes and the token stay empty.
  Enrolled enrol(const std::string& token) {
    Enrolled enrolled;
    enrolled.secret = set_up(token);
    const auto answer = post("/auth/2fa/enable", code_body(reference_totp_now(enrolled.secret)), token);
    EXPECT_EQ(answer.status, 200) << answer.body;
    if (answer.status != 200) return enrolled;
    const auto body = json::parse(answer.body).as_object();
    for (const auto& code : body.at("recovery_codes").as_array()) enrolled.recovery_codes.emplace_back(code.as_string());
    enrolled.token = std::string(body.at("token").as_string());
    return enrolled;
  }

  // The ticket of a password sign-in that needs its second step.
  std::string ticket_for(const std::string& username, const std::string& password = "correct horse") {
    const auto answer = post("/auth/login", R"({"username":")" + username + R"(","password":")" + password + R"("})");
    const auto body = json::parse(answer.body).as_object();
    EXPECT_EQ(body.at("status"), "pending_2fa") << answer.body;
    return body.contains("ticket") ? std::string(body.at("ticket").as_string()) : std::string();
  }

  // Every try needs a ticket of its own, because a refused code uses the ticket up just as an
  // accepted one does. Callers therefore fetch a new ticket for each guess.
  HttpResponse second_step(const std::string& ticket, const std::string& code, const std::string& kind = "totp") {
    return post("/auth/2fa/verify", json::serialize(json::object{{"ticket", ticket}, {"code", code}, {"kind", kind}}));
  }

  // Lets a test whose subject is not the one-time rule prove again within the same 30 seconds.
  void forget_spent_steps() const { execute_sql("UPDATE users SET totp_last_step = NULL"); }

  // Both files of the database, the write-ahead log included.
  std::string database_bytes() const {
    std::string bytes;
    // The empty suffix names the main database file. Recent writes may exist only in the log, so
    // reading one file could miss them. A file that cannot be opened adds nothing.
    for (const std::string suffix : {"", "-wal"}) {
      std::ifstream in(server_->database_path() + suffix, std::ios::binary);
      bytes.append(std::istreambuf_iterator<char>(in), {});
    }
    return bytes;
  }
};

TEST_F(AccountsTwoFactor, SetupShowsTheSecretAndItsUriOnceAndEnableRevokesOlderTokens) {
  const auto account = register_account("Olga-2", "olga@example.com");
  const auto setup = post("/auth/2fa/setup", "", account.token);
  ASSERT_EQ(setup.status, 200) << setup.body;
  const auto body = json::parse(setup.body).as_object();
  const std::string secret_text(body.at("secret").as_string());
  // 32 base32 characters of 5 bits each make 160 bits, or 20 bytes.
  EXPECT_TRUE(std::regex_match(secret_text, std::regex("[A-Z2-7]{32}")));
  EXPECT_EQ(body.at("otpauth_uri").as_string(), "otpauth://totp/Tovik:Olga-2?secret=" + secret_text +
                                                    "&issuer=Tovik&algorithm=SHA1&digits=6&period=30");
  EXPECT_EQ(get("/auth/2fa/status", account.token).body, R"({"enabled":false})");
  const Secret secret = reference_base32_decode(secret_text);

  const auto socket = GatewayClient::open_authenticated(server_->port(), account.token);
  // Waiting for this event makes sure that the session is up before the token is revoked, so the
  // close seen later is the effect of enabling.
  ASSERT_TRUE(socket->next_of("presence_bulk"));
  EXPECT_EQ(error_of(post("/auth/2fa/enable", code_body(wrong_code(secret)), account.token)),
            error_body(400, invalid_code));
  // The space and the newline around the code are ignored, as with a pasted code.
  const auto enabled = post("/auth/2fa/enable", code_body(" " + reference_totp_now(secret) + "\n"), account.token);
  ASSERT_EQ(enabled.status, 200) << enabled.body;
  const auto codes = json::parse(enabled.body).at("recovery_codes").as_array();
  EXPECT_EQ(codes.size(), 10u);
  const std::string token(json::parse(enabled.body).at("token").as_string());
  EXPECT_EQ(cookie_token(enabled), token);

  EXPECT_EQ(error_of(get("/auth/me", account.token)), error_body(401, revoked));
  // Revoking reaches connections that are already open, not just the next request.
  EXPECT_TRUE(socket->wait_closed());
  EXPECT_EQ(get("/auth/2fa/status", token).body, R"({"enabled":true})");
  // Setup is refused while the factor is on, so it cannot replace a secret in use.
  EXPECT_EQ(error_of(post("/auth/2fa/setup", "", token)),
            error_body(409, "2FA is already enabled. Disable it first to set up again."));

  // Sign-in now takes the second step.
  const std::string ticket = ticket_for("olga-2");
  // Enabling has just spent the current step, so the sign-in must prove with the following one.
  const auto signed_in = second_step(ticket, next_code(secret));
  ASSERT_EQ(signed_in.status, 200) << signed_in.body;
  const auto answer = json::parse(signed_in.body).as_object();
  EXPECT_EQ(answer.at("status"), "ok");
  EXPECT_EQ(answer.at("user").at("username"), "Olga-2");
  EXPECT_EQ(cookie_token(signed_in), answer.at("token").as_string());
  EXPECT_EQ(get("/auth/me", std::string(answer.at("token").as_string())).status, 200);
  // The ticket was used up by the sign-in above. It is looked at before the code, so the answer
  // names the ticket and not the code.
  EXPECT_EQ(error_of(second_step(ticket, reference_totp_now(secret))), error_body(400, bad_ticket));
}

TEST_F(AccountsTwoFactor, StepsBeforeAnEnabledFactorAnswerTheirConflicts) {
  const auto account = register_account("Pia", "pia@example.com");
  // The value of the code plays no part here: without a stored secret the conflict is answered
  // before any code is judged.
  EXPECT_EQ(error_of(post("/auth/2fa/enable", code_body("123456"), account.token)),
            error_body(409, "Run 2FA setup first"));
  EXPECT_EQ(error_of(post("/auth/2fa/regenerate", code_body("123456"), account.token)),
            error_body(409, "2FA is not set up"));

  // A second setup replaces the first secret; regenerate works before enable.
  const Secret first = set_up(account.token);
  const Secret second = set_up(account.token);
  ASSERT_NE(first, second);
  // A code of the replaced secret fails although the account never finished enrolling with either
  // one.
  EXPECT_EQ(error_of(post("/auth/2fa/regenerate", code_body(reference_totp_now(first)), account.token)),
            error_body(400, invalid_code));
  const auto regenerated = post("/auth/2fa/regenerate", code_body(reference_totp_now(second)), account.token);
  ASSERT_EQ(regenerated.status, 200) << regenerated.body;
  EXPECT_EQ(json::parse(regenerated.body).as_object().size(), 1u);  // codes only, no token
  // Regenerating leaves the caller's token valid, unlike enabling, and does not switch the factor
  // on.
  EXPECT_EQ(get("/auth/me", account.token).status, 200);
  EXPECT_EQ(get("/auth/2fa/status", account.token).body, R"({"enabled":false})");
}

TEST_F(AccountsTwoFactor, RecoveryCodesSignInOnceEachAndNewIssuesReplaceThem) {
  register_account("Quinn", "quinn@example.com");
  const auto enrolled = enrol(sign_in("quinn", "correct horse"));
  const std::string& code = enrolled.recovery_codes[3];

  // Typed in lower case or with the authenticator's kind it is no proof; each try spends its ticket.
  EXPECT_EQ(error_of(second_step(ticket_for("quinn"), code, "RECOVERY")), error_body(401, invalid_code));
  std::string lowered = code;
  // The cast to unsigned char is needed because tolower is undefined for negative values, which a
  // plain char may hold.
  for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(error_of(second_step(ticket_for("quinn"), lowered, "recovery")), error_body(401, invalid_code));
  // Spaces around the code are ignored, though letter case is not. This success also clears the
  // two failures above, which keeps the test under the limit of five.
  EXPECT_EQ(second_step(ticket_for("quinn"), " " + code + " ", "recovery").status, 200);
  EXPECT_EQ(error_of(second_step(ticket_for("quinn"), code, "recovery")), error_body(401, invalid_code));

  // Regenerate replaces the whole set; enabling again issues another set and revokes its token.
  const auto regenerated = post("/auth/2fa/regenerate", code_body(next_code(enrolled.secret)), enrolled.token);
  ASSERT_EQ(regenerated.status, 200) << regenerated.body;
  EXPECT_EQ(error_of(second_step(ticket_for("quinn"), enrolled.recovery_codes[4], "recovery")),
            error_body(401, invalid_code));
  // Taken from the regenerated set and left unused, so its refusal at the end can only come from
  // the set having been replaced.
  const std::string fresh(json::parse(regenerated.body).at("recovery_codes").at(0).as_string());
  // Enrolling and regenerating have spent the current step and the next one, so without this the
  // code below would be refused as already used.
  forget_spent_steps();
  const auto again = post("/auth/2fa/enable", code_body(reference_totp_now(enrolled.secret)), enrolled.token);
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(error_of(get("/auth/me", enrolled.token)), error_body(401, revoked));
  EXPECT_EQ(error_of(second_step(ticket_for("quinn"), fresh, "recovery")), error_body(401, invalid_code));
}

TEST_F(AccountsTwoFactor, FiveFailedProofsOnAnyRouteBlockTheSixthEvenWhenRight) {
  register_account("Rhea", "rhea@example.com");
  const auto enrolled = enrol(sign_in("rhea", "correct horse"));
  const std::string wrong = wrong_code(enrolled.secret);
  // Three failures here, one on regenerate and one wrong password on disable make five. The count
  // belongs to the account and is shared by the routes.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(error_of(second_step(ticket_for("rhea"), wrong)), error_body(401, invalid_code));
  EXPECT_EQ(error_of(post("/auth/2fa/regenerate", code_body(wrong), enrolled.token)), error_body(400, invalid_code));
  EXPECT_EQ(error_of(post("/auth/2fa/disable", R"({"password":"not the password"})", enrolled.token)),
            error_body(400, "Enter your 2FA code or password to disable 2FA"));

  // The limit does not touch the password step: a ticket is still issued, and the refusal comes at
  // the second step.
  const std::string ticket = ticket_for("rhea");
  EXPECT_EQ(error_of(second_step(ticket, reference_totp_now(enrolled.secret))), error_body(429, too_many));
  // The 429 has used up the ticket too, so a blocked try cannot be repeated with it.
  EXPECT_EQ(error_of(second_step(ticket, reference_totp_now(enrolled.secret))), error_body(400, bad_ticket));
  EXPECT_EQ(error_of(post("/auth/2fa/enable", code_body(reference_totp_now(enrolled.secret)), enrolled.token)),
            error_body(429, too_many));
  // The right password would switch the factor off, but the limit is checked before it.
  EXPECT_EQ(error_of(post("/auth/2fa/disable", R"({"password":"correct horse"})", enrolled.token)),
            error_body(429, too_many));
}

TEST_F(AccountsTwoFactor, AHeldProofClearsEarlierFailures) {
  register_account("Sami", "sami@example.com");
  const auto enrolled = enrol(sign_in("sami", "correct horse"));
  const std::string wrong = wrong_code(enrolled.secret);
  // Eight wrong codes are sent in all, more than the limit of five, but the success after the
  // first four sets the count back to zero. The second success uses a recovery code because the
  // next step is already spent.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(second_step(ticket_for("sami"), wrong).status, 401);
  EXPECT_EQ(second_step(ticket_for("sami"), next_code(enrolled.secret)).status, 200);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(second_step(ticket_for("sami"), wrong).status, 401);
  EXPECT_EQ(second_step(ticket_for("sami"), enrolled.recovery_codes[0], "recovery").status, 200);
}

TEST_F(AccountsTwoFactor, AnAuthenticatorCodeProvesOnceOnEveryRoute) {
  register_account("Odile", "odile@example.com");
  // Taken before enrolling, so that the step is at or before the one enrolling spends. Either way
  // it is refused afterwards, even if the clock passes into a new step in between.
  const auto now = static_cast<std::int64_t>(std::time(nullptr));
  const auto enrolled = enrol(sign_in("odile", "correct horse"));  // spends the step of now
  const std::string spent = reference_totp(enrolled.secret, now);

  // The spent step and the one before it are refused as wrong codes, and counted as such.
  EXPECT_EQ(error_of(second_step(ticket_for("odile"), spent)), error_body(401, invalid_code));
  EXPECT_EQ(error_of(second_step(ticket_for("odile"), reference_totp(enrolled.secret, now - 30))),
            error_body(401, invalid_code));
  // One code is accepted once by a sign-in and then tried on three other routes. The record of
  // spent steps is shared, so each of them refuses it.
  const std::string later = next_code(enrolled.secret);
  EXPECT_EQ(second_step(ticket_for("odile"), later).status, 200);
  EXPECT_EQ(error_of(post("/auth/2fa/regenerate", code_body(later), enrolled.token)), error_body(400, invalid_code));
  EXPECT_EQ(error_of(post("/auth/2fa/disable", code_body(later), enrolled.token)),
            error_body(400, "Enter your 2FA code or password to disable 2FA"));
  EXPECT_EQ(error_of(post("/auth/2fa/enable", code_body(later), enrolled.token)), error_body(400, invalid_code));

  // Two sign-ins racing with one code: only one gets through.
  forget_spent_steps();
  // Each racer gets its own ticket, which leaves the code as the only thing they compete for. With
  // a shared ticket, the ticket rule could decide the race.
  const std::string first = ticket_for("odile");
  const std::string second = ticket_for("odile");
  // Each thread writes its own element, and the array is read only after the join, so no lock is
  // needed.
  int statuses[2] = {};
  std::thread racer([&] { statuses[0] = second_step(first, later).status; });
  statuses[1] = second_step(second, later).status;
  racer.join();
  EXPECT_EQ(std::count(std::begin(statuses), std::end(statuses), 200), 1);
}

TEST_F(AccountsTwoFactor, ParallelGuessesCannotPassTheLimitTogether) {
  register_account("Tess", "tess@example.com");
  const auto enrolled = enrol(sign_in("tess", "correct horse"));
  constexpr int guesses = 16;
  std::vector<std::string> tickets;
  // The tickets are fetched beforehand, so the threads send nothing but guesses and overlap as
  // much as possible.
  for (int i = 0; i < guesses; ++i) tickets.push_back(ticket_for("tess"));

  // Each recovery guess takes ten Argon2 runs, long enough for every request to be in flight before
  // any of them has been judged.
  std::vector<int> statuses(guesses);
  std::vector<std::thread> threads;
  for (int i = 0; i < guesses; ++i) {
    // The index is captured by value because the loop goes on changing it while the threads run.
    // The vector of results has its full size from the start, so each thread can write its own
    // element.
    threads.emplace_back([&, i] { statuses[i] = second_step(tickets[i], "AAAA-BBBB-CCCC", "recovery").status; });
  }
  for (auto& thread : threads) thread.join();
  // Of the 16 guesses exactly 5 are judged wrong and the other 11 are turned away. A server that
  // only counted a failure after judging it would let more than five through.
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 401), 5);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 429), guesses - 5);
  // A genuine recovery code is refused as well, so the limit holds after the burst.
  EXPECT_EQ(error_of(second_step(ticket_for("tess"), enrolled.recovery_codes[0], "recovery")),
            error_body(429, too_many));
}

TEST_F(AccountsTwoFactor, AFailingRecoveryCodeLookupIsADatabaseErrorAndCountsNothing) {
  register_account("Tara", "tara@example.com");
  const auto enrolled = enrol(sign_in("tara", "correct horse"));
  // Renaming the table makes the lookup fail while the rows stay intact, so the same code can be
  // tried again once the name is restored.
  execute_sql("ALTER TABLE user_recovery_codes RENAME TO user_recovery_codes_away");
  EXPECT_EQ(error_of(second_step(ticket_for("tara"), enrolled.recovery_codes[0], "recovery")),
            error_body(500, "Database error"));
  execute_sql("ALTER TABLE user_recovery_codes_away RENAME TO user_recovery_codes");
  // Four failures after it still leave the fifth attempt free.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(second_step(ticket_for("tara"), wrong_code(enrolled.secret)).status, 401);
  // Had the database error counted, it and the four wrong codes would make five and this would be
  // a 429. The code itself was not spent by the failed lookup.
  EXPECT_EQ(second_step(ticket_for("tara"), enrolled.recovery_codes[0], "recovery").status, 200);
}

TEST_F(AccountsTwoFactor, DisableTakesACodeOrThePasswordAndSignsOutEverywhere) {
  const auto account = register_account("Uma", "uma@example.com");
  const auto enrolled = enrol(account.token);
  // An empty request proves nothing and gets the same answer as a wrong proof.
  EXPECT_EQ(error_of(post("/auth/2fa/disable", "{}", enrolled.token)),
            error_body(400, "Enter your 2FA code or password to disable 2FA"));
  const auto socket = GatewayClient::open_authenticated(server_->port(), enrolled.token);
  ASSERT_TRUE(socket->next_of("presence_bulk"));

  // A code of spaces counts as no code, so the password decides. A code with content would be
  // judged in its place.
  const auto disabled = post("/auth/2fa/disable", R"({"code":"  ","password":"correct horse"})", enrolled.token);
  ASSERT_EQ(disabled.status, 200) << disabled.body;
  const std::string token(json::parse(disabled.body).at("token").as_string());
  EXPECT_EQ(cookie_token(disabled), token);
  EXPECT_EQ(error_of(get("/auth/me", enrolled.token)), error_body(401, revoked));
  EXPECT_TRUE(socket->wait_closed());
  EXPECT_EQ(get("/auth/2fa/status", token).body, R"({"enabled":false})");
  // With the factor off, the password alone completes the sign-in and no ticket is involved.
  const auto login = post("/auth/login", R"({"username":"uma","password":"correct horse"})");
  EXPECT_EQ(json::parse(login.body).at("status"), "ok");

  // Without a factor, disabling with the password still revokes the older tokens.
  const auto again = post("/auth/2fa/disable", R"({"password":"correct horse"})", token);
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(error_of(get("/auth/me", token)), error_body(401, revoked));
}

TEST_F(AccountsTwoFactor, AnUnreadableStoredSecretRefusesCodeProofsEvenBesideTheRightPassword) {
  register_account("Vera", "vera@example.com");
  const auto enrolled = enrol(sign_in("vera", "correct horse"));
  // Written past the server, so the stored text is not something it can turn back into a secret.
  execute_sql("UPDATE users SET totp_secret = 'AAAA' WHERE username = 'Vera'");
  const std::string unreadable = error_body(500, "Stored 2FA secret is unreadable");
  // The code is judged before the password, and its error ends the request. The right password
  // beside it is not used as a way round.
  EXPECT_EQ(error_of(post("/auth/2fa/disable", R"({"code":"123456","password":"correct horse"})", enrolled.token)),
            unreadable);
  // A server-side fault gives a 500 and not the 401 of a wrong code.
  EXPECT_EQ(error_of(second_step(ticket_for("vera"), "123456")), unreadable);
  // A recovery code does not need the secret.
  EXPECT_EQ(second_step(ticket_for("vera"), enrolled.recovery_codes[0], "recovery").status, 200);
}

TEST_F(AccountsTwoFactor, NoSecretOrRecoveryCodeIsStoredInTheClear) {
  register_account("Wren", "wren@example.com");
  const std::string token = sign_in("wren", "correct horse");
  const auto setup = post("/auth/2fa/setup", "", token);
  ASSERT_EQ(setup.status, 200) << setup.body;
  const std::string secret_text(json::parse(setup.body).at("secret").as_string());
  const Secret secret = reference_base32_decode(secret_text);
  const auto enabled = post("/auth/2fa/enable", code_body(reference_totp_now(secret)), token);
  ASSERT_EQ(enabled.status, 200) << enabled.body;

  // Read after enable, when both the secret and the recovery codes have been written. The
  // assertion that follows matters because every search below would succeed on an empty text.
  const std::string bytes = database_bytes();
  ASSERT_FALSE(bytes.empty());
  EXPECT_EQ(bytes.find(secret_text), std::string::npos);
  // The raw bytes are searched for as well as the base32 text. Building the string from iterators
  // keeps zero bytes, which a C string would cut off.
  EXPECT_EQ(bytes.find(std::string(secret.begin(), secret.end())), std::string::npos);
  const json::value answer = json::parse(enabled.body);
  for (const auto& code : answer.at("recovery_codes").as_array()) {
    EXPECT_EQ(bytes.find(std::string(code.as_string())), std::string::npos) << code;
  }
}

TEST_F(AccountsTwoFactor, ATicketOutlivesNeitherItsExpiryNorTheFactor) {
  register_account("Xia", "xia@example.com");
  const auto enrolled = enrol(sign_in("xia", "correct horse"));
  const std::string expired = ticket_for("xia");
  // Moves every waiting ticket into the past. The next ticket is created after this and keeps its
  // normal lifetime.
  execute_sql("UPDATE pending_logins SET expires_at = '2020-01-01T00:00:00+00:00'");
  EXPECT_EQ(error_of(second_step(expired, reference_totp_now(enrolled.secret))), error_body(400, bad_ticket));

  // Switched off while a ticket waits: an authenticator code proves nothing.
  const std::string pending = ticket_for("xia");
  // The code has to be that of the next step, since enrolling spent the current one.
  ASSERT_EQ(post("/auth/2fa/disable", code_body(next_code(enrolled.secret)), enrolled.token).status, 200);
  // The answer is that of a wrong code, not of a bad ticket: the ticket itself is still known, but
  // there is no factor left for the code to prove.
  EXPECT_EQ(error_of(second_step(pending, reference_totp_now(enrolled.secret))), error_body(401, invalid_code));
}

}  // namespace
}  // namespace tovik::test
