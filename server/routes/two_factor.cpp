/*
 * Runs the second sign-in factor, from storing a secret through switching it on and off to
 * finishing a sign-in that needs it. A secret is first stored with the factor off; a code from it
 * then switches the factor on and yields recovery codes. At sign-in a user with the factor on gets
 * a short-lived ticket instead of a session, and verify trades that ticket and a code for a token.
 * The proofs share one failure counter per user. Switching the factor revokes the user's tokens,
 * so enable and disable answer with a new token and cookie.
 */
#include "server/routes/two_factor.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "server/auth/jwt.hpp"
#include "server/auth/password.hpp"
#include "server/auth/recovery.hpp"
#include "server/auth/session_cookie.hpp"
#include "server/auth/remembered_users.hpp"
#include "server/base/text.hpp"
#include "server/auth/totp.hpp"
#include "server/auth/user_record.hpp"
#include "server/db/pool.hpp"
#include "server/http/extract.hpp"
#include "server/http/refusal.hpp"
#include "server/routes/failure_counter.hpp"
#include "server/ws/broker.hpp"
#include "shared/ids.hpp"
#include "shared/model/requests.hpp"
#include "shared/model/responses.hpp"
#include "shared/time.hpp"

namespace tovik::routes::two_factor {

// Keeps three outcomes apart: an error response for a failed query, an unknown user or a seed that
// does not decrypt; an empty optional for a user without a secret; and the secret itself. What a
// missing secret means is left to the callers: enable and regenerate answer 409, while
// authenticator_code_holds treats it as a code that does not hold.
std::expected<std::optional<auth::TotpSecret>, http::Response> load_totp_secret(db::Pool& pool,
                                                                                const auth::SealingKey& key,
                                                                                std::string_view user_id) {
  // The outer optional is the row and the inner one the nullable column, which is why the sealed
  // text below takes three dereferences: result, row, column.
  auto row = pool.query_optional<std::optional<std::string>>("SELECT totp_secret FROM users WHERE id = ?", user_id);
  if (!row) return std::unexpected(http::database_error(row.error().message));
  if (!*row) return std::unexpected(http::json_error(404, "User not found"));
  if (!**row) return std::optional<auth::TotpSecret>{};
  auto secret = auth::decrypt_seed(key, ***row);
  if (!secret) return std::unexpected(http::failure("Stored 2FA secret is unreadable", secret.error()));
  return std::optional<auth::TotpSecret>{std::move(*secret)};
}

// An empty result means that no second step is needed. Otherwise the response is the whole answer
// to the sign-in, either an error or the pending reply with the ticket.
std::optional<http::Response> second_step_if_required(const AppState& state, std::string_view user_id) {
  constexpr auto ticket_lifetime = std::chrono::seconds(300);
  auto enabled = state.db->query_one<std::int64_t>("SELECT totp_enabled FROM users WHERE id = ?", user_id);
  if (!enabled) return http::database_error(enabled.error().message);
  if (*enabled == 0) return std::nullopt;
  const std::string ticket = new_id();
  // A ticket written at 12:00:00 can be taken until 12:05:00, since verify asks for an expires_at
  // later than now. That comparison is made on stored timestamps, so both sides must use the same
  // format.
  if (auto written = state.db->execute("INSERT INTO pending_logins (ticket, user_id, expires_at) VALUES (?, ?, ?)",
                                       ticket, user_id,
                                       format_stored_timestamp(state.clock.wall() + ticket_lifetime));
      !written) {
    return http::database_error(written.error().message);
  }
  return http::json_response(200, model::LoginResponse::pending_2fa(ticket));
}

// Makes the plain codes and their hashes together; the plain ones go into the answer, the hashes
// into the database. Both callers run this before they open their transaction, so the hashing does
// not lengthen the time it is held. One failed hash drops the whole issue.
std::expected<RecoveryCodeIssue, http::Response> issue_recovery_codes() {
  RecoveryCodeIssue issue;
  issue.codes = auth::generate_recovery_codes(auth::recovery_codes_per_issue);
  for (const auto& code : issue.codes) {
    auto hash = auth::hash_recovery_code(code);
    if (!hash) return std::unexpected(http::refusal_response(hash.error()));
    issue.hashes.push_back(std::move(*hash));
  }
  return issue;
}

// Must run inside the caller's transaction: the delete and the inserts are separate statements,
// and a failure between them would otherwise leave the user with too few codes or none. Used and
// unused codes of earlier issues go alike.
db::Result<void> replace_recovery_codes(db::Connection& conn, std::string_view user_id,
                                        const RecoveryCodeIssue& issue, std::string_view created_at) {
  if (auto deleted = conn.execute("DELETE FROM user_recovery_codes WHERE user_id = ?", user_id); !deleted) {
    return std::unexpected(std::move(deleted.error()));
  }
  for (const auto& hash : issue.hashes) {
    auto inserted = conn.execute(
        "INSERT INTO user_recovery_codes (id, user_id, code_hash, used, created_at) VALUES (?, ?, ?, 0, ?)", new_id(),
        user_id, hash, created_at);
    if (!inserted) return std::unexpected(std::move(inserted.error()));
  }
  return {};
}

namespace {

constexpr std::string_view invalid_code = "Invalid 2FA code";

// Setup seals with this key and load_totp_secret opens with it. As it is derived from jwt_secret,
// stored seeds depend on that secret staying the same.
auth::SealingKey sealing_key(const AppState& state) { return auth::totp_seed_key(state.jwt_secret); }

std::int64_t unix_now(const AppState& state) { return unix_seconds(state.clock.wall()); }

// Failed proofs of a user (enable, regenerate, disable and the second sign-in step alike): five
// within 900 s block every proof until the window has run out.
FailureCounter proof_failures(const AppState& state, std::string_view user_id) {
  // The counter object is made anew for each request, while the limiter is shared. For a user id
  // of 42 the key is "totp:42", and the same key must be used by all proofs for the limit to cover
  // them together.
  return FailureCounter(*state.totp_limiter, "totp:" + std::string(user_id));
}

http::Response too_many_failures(std::chrono::seconds retry_after) {
  return http::rate_limited("Too many failed 2FA attempts. Try again later.", retry_after);
}

// Applied to authenticator and recovery codes alike, so a pasted " 123456 " is checked as
// "123456".
std::string trimmed(std::string_view code) { return std::string(text::trim_white_space(code)); }

// Whether the code is the secret's code of a live step later than the last step the user spent,
// and if so spends that step: an authenticator code proves once. The conditional update decides,
// so of two uses of one code at the same time only one holds.
std::expected<bool, http::Response> spend_authenticator_code(const AppState& state, std::string_view user_id,
                                                             const auth::TotpSecret& secret, std::string_view code) {
  const auto step = auth::matching_totp_step(secret, trimmed(code), unix_now(state));
  if (!step) return false;
  // With step 100 spent, a code of step 100 or 99 changes no row and does not hold, while one of
  // step 101 is recorded and holds. NULL, as setup leaves it, accepts whichever step matched.
  auto spent = state.db->execute(
      "UPDATE users SET totp_last_step = ?1 WHERE id = ?2 AND (totp_last_step IS NULL OR totp_last_step < ?1)", *step,
      user_id);
  if (!spent) return std::unexpected(http::database_error(spent.error().message));
  return *spent == 1;
}

// Whether the code proves the user's stored secret (spending its step); no secret proves nothing.
std::expected<bool, http::Response> authenticator_code_holds(const AppState& state, std::string_view user_id,
                                                             std::string_view code) {
  auto secret = load_totp_secret(*state.db, sealing_key(state), user_id);
  if (!secret) return std::unexpected(std::move(secret.error()));
  if (!*secret) return false;
  return spend_authenticator_code(state, user_id, **secret, code);
}

// Spends the first unused recovery code of the user that the text matches. Of two redemptions of
// one code running together only one changes the row, so only one holds.
std::expected<bool, http::Response> redeem_recovery_code(db::Pool& pool, std::string_view user_id,
                                                         std::string_view code) {
  // The text is verified against one hash after another instead of being looked up in SQL, so a
  // wrong code costs a verification for each unused code: with eight left, eight of them.
  auto rows = pool.query_all<std::string, std::string>(
      "SELECT id, code_hash FROM user_recovery_codes WHERE user_id = ? AND used = 0", user_id);
  if (!rows) return std::unexpected(http::database_error(rows.error().message));
  const std::string text = trimmed(code);
  for (const auto& [id, code_hash] : *rows) {
    if (!auth::verify_recovery_code(text, code_hash)) continue;
    auto spent = pool.execute("UPDATE user_recovery_codes SET used = 1 WHERE id = ? AND used = 0", id);
    if (!spent) return std::unexpected(http::database_error(spent.error().message));
    // A match ends the search even if no row changed. In that case another request spent this code
    // first, and the answer is false.
    return *spent == 1;
  }
  return false;
}

// What create_token needs besides the user id, as it stands after the switch.
struct Account {
  std::string username;
  std::int64_t token_version = 0;
};

// Takes the transaction's connection so that it sees the version just raised there. Read elsewhere
// before the commit, the version could still be the old one, and a token made from it would be out
// of date at once.
db::Result<Account> read_account(db::Connection& conn, std::string_view user_id) {
  auto row = conn.query_one<std::string, std::int64_t>("SELECT username, token_version FROM users WHERE id = ?",
                                                       user_id);
  if (!row) return std::unexpected(std::move(row.error()));
  return Account{std::move(std::get<0>(*row)), std::get<1>(*row)};
}

// Switches the factor on or off (`switch_sql` names the columns), raising the token version in the
// same statement, and replaces or removes the recovery codes, all in one transaction. The user's
// open gateway connections are closed after the commit, since their tokens are revoked.
std::expected<Account, http::Response> switch_factor(const AppState& state, std::string_view user_id,
                                                     std::string_view switched_columns, const RecoveryCodeIssue* codes) {
  // Declared before the transaction, so it is destroyed after it on every path out of here.
  auth::TokenRevocation revocation(state, user_id);
  auto tx = db::begin_immediate(*state.db);
  if (!tx) return std::unexpected(http::database_error(tx.error().message));
  db::Connection& conn = tx->conn();
  auto switched = revocation.raise(conn, switched_columns);
  if (!switched) return std::unexpected(http::database_error(switched.error().message));
  // No changed row means that the user does not exist. Like the other error returns before the
  // commit, this one leaves the switch uncommitted.
  if (*switched == 0) return std::unexpected(http::database_error("row not found"));
  // A null pointer stands for switching off: the codes are then deleted without replacement.
  if (codes != nullptr) {
    if (auto done = replace_recovery_codes(conn, user_id, *codes, format_stored_timestamp(state.clock.wall())); !done) {
      return std::unexpected(http::database_error(done.error().message));
    }
  } else if (auto written = conn.execute("DELETE FROM user_recovery_codes WHERE user_id = ?", user_id); !written) {
    return std::unexpected(http::database_error(written.error().message));
  }
  auto account = read_account(conn, user_id);
  if (!account) return std::unexpected(http::database_error(account.error().message));
  if (auto committed = tx->commit(); !committed) {
    return std::unexpected(http::database_error(committed.error().message));
  }
  // The order matters: if the connections were closed before the commit, a client could reconnect
  // with its old token while the database still held the old version.
  state.broker->close_user_connections(user_id);
  return std::move(*account);
}

// Signs with the version that switch_factor read back, so this token is valid where the caller's
// earlier ones no longer are.
std::expected<std::string, http::Response> token_for(const AppState& state, std::string_view user_id,
                                                     const Account& account) {
  auto token =
      auth::create_token(state.jwt_secret, user_id, account.username, account.token_version, state.clock.wall());
  if (!token) return std::unexpected(http::database_error(token.error().message));
  return std::move(*token);
}

// The enable and regenerate proof: an authenticator code of the stored secret, counted when wrong.
std::optional<http::Response> refuse_code(const AppState& state, std::string_view user_id,
                                          const std::optional<auth::TotpSecret>& secret, std::string_view code) {
  const FailureCounter failures = proof_failures(state, user_id);
  auto attempt = failures.begin_attempt();
  if (!attempt) return too_many_failures(attempt.error());
  // The secret is dereferenced without a test, so callers must have turned away a user without
  // one.
  auto held = spend_authenticator_code(state, user_id, *secret, code);
  // A database error returns before failed() is reached, so it is not reported as a wrong code.
  if (!held) return std::move(held.error());
  if (!*held) {
    attempt->failed();
    return http::json_error(400, invalid_code);
  }
  attempt->held();
  return std::nullopt;
}

}  // namespace

// Answers with the new secret as base32 text and as a URI for an authenticator app, but leaves the
// factor off until enable has seen a code from it. Calling it again while the factor is off
// replaces the secret, and codes of the earlier one stop matching.
http::Response setup(const AppState& state, const http::Caller& caller, http::Request&) {
  const auth::TotpSecret secret = auth::generate_totp_secret();
  const std::string sealed = auth::encrypt_seed(sealing_key(state), secret);
  db::Pool& pool = *state.db;
  auto account = pool.query_optional<std::string, std::int64_t>(
      "SELECT username, totp_enabled FROM users WHERE id = ?", caller.user_id);
  if (!account) return http::database_error(account.error().message);
  if (!*account) return http::database_error("row not found");
  const auto& [username, enabled] = **account;
  const auto already_on = [] {
    return http::json_error(409, "2FA is already enabled. Disable it first to set up again.");
  };
  if (enabled != 0) return already_on();
  // Stored only while the factor is still off, so a concurrent enable is never overwritten. The
  // steps spent belong to the secret they were codes of.
  auto stored = pool.execute(
      "UPDATE users SET totp_secret = ?, totp_last_step = NULL WHERE id = ? AND totp_enabled = 0", sealed,
      caller.user_id);
  if (!stored) return http::database_error(stored.error().message);
  // The row existed a moment ago with the factor off, so an update that changes nothing is taken
  // as a concurrent enable and gets the same 409 as the early test.
  if (*stored == 0) return already_on();
  return http::json_response(200, model::TwoFactorSetupResponse{auth::base32_encode(secret),
                                                                auth::otpauth_uri(secret, username, auth::totp_issuer)});
}

// Proves a code, makes the recovery codes, then switches the factor on. The proof spends the
// code's step, so if something later fails, the caller needs a code from a later step to try
// again.
http::Response enable(const AppState& state, const http::Caller& caller, http::Request& request) {
  auto body = http::read_json_body<model::TwoFactorEnableRequest>(request);
  if (!body) return std::move(body.error());

  auto secret = load_totp_secret(*state.db, sealing_key(state), caller.user_id);
  if (!secret) return std::move(secret.error());
  if (!*secret) return http::json_error(409, "Run 2FA setup first");
  if (auto refused = refuse_code(state, caller.user_id, *secret, body->code)) return std::move(*refused);

  auto codes = issue_recovery_codes();
  if (!codes) return std::move(codes.error());
  // Only the flag is set, since setup has stored the secret. The raised version ends the caller's
  // own token too, hence the new one made next.
  auto account = switch_factor(state, caller.user_id, "totp_enabled = 1", &*codes);
  if (!account) return std::move(account.error());
  auto token = token_for(state, caller.user_id, *account);
  if (!token) return std::move(token.error());
  return auth::with_session_cookie(
      http::json_response(200, model::RecoveryCodesResponse{std::move(codes->codes), *token}), *token);
}

// Replaces the recovery codes after the same proof as enable. The factor itself does not change,
// so no token version is raised, no connection is closed and the response carries no token.
http::Response regenerate(const AppState& state, const http::Caller& caller, http::Request& request) {
  auto body = http::read_json_body<model::TwoFactorEnableRequest>(request);
  if (!body) return std::move(body.error());

  auto secret = load_totp_secret(*state.db, sealing_key(state), caller.user_id);
  if (!secret) return std::move(secret.error());
  if (!*secret) return http::json_error(409, "2FA is not set up");
  if (auto refused = refuse_code(state, caller.user_id, *secret, body->code)) return std::move(*refused);

  auto codes = issue_recovery_codes();
  if (!codes) return std::move(codes.error());
  // The old codes disappear and the new ones appear together at the commit, so the user is not
  // left without codes in between.
  auto tx = db::begin_immediate(*state.db);
  if (!tx) return http::database_error(tx.error().message);
  if (auto replaced =
          replace_recovery_codes(tx->conn(), caller.user_id, *codes, format_stored_timestamp(state.clock.wall()));
      !replaced) {
    return http::database_error(replaced.error().message);
  }
  if (auto committed = tx->commit(); !committed) return http::database_error(committed.error().message);
  return http::json_response(200, model::RecoveryCodesResponse{std::move(codes->codes), std::nullopt});
}

// Accepts an authenticator code or the password, but no recovery code. The password is tried only
// if the code is missing, blank or wrong, and both belong to one attempt: a wrong code with the
// right password passes, and two wrong proofs count as one failure.
http::Response disable(const AppState& state, const http::Caller& caller, http::Request& request) {
  auto body = http::read_json_body<model::TwoFactorDisableRequest>(request);
  if (!body) return std::move(body.error());

  const FailureCounter failures = proof_failures(state, caller.user_id);
  auto attempt = failures.begin_attempt();
  if (!attempt) return too_many_failures(attempt.error());
  // Tells a request with nothing to check from one with a wrong proof. Both get the same 400, but
  // only the second is counted as a failure.
  bool offered = false;
  bool proved = false;
  if (body->code && !text::trim_white_space(*body->code).empty()) {
    offered = true;
    auto held = authenticator_code_holds(state, caller.user_id, *body->code);
    if (!held) return std::move(held.error());
    proved = *held;
  }
  if (!proved && body->password && !body->password->empty()) {
    offered = true;
    auto stored = state.db->query_optional<std::string>("SELECT password_hash FROM users WHERE id = ?", caller.user_id);
    if (!stored) return http::database_error(stored.error().message);
    if (!*stored) return http::database_error("row not found");
    // An account without a usable password hash simply has no password proof.
    auto matches = auth::verify_password_blocking(*body->password, **stored);
    proved = matches && *matches;
  }
  if (!proved) {
    if (offered) attempt->failed();
    return http::json_error(400, "Enter your 2FA code or password to disable 2FA");
  }
  attempt->held();

  // With the secret gone, enable answers 409 until setup has stored another. The last spent step
  // is left in place here and is reset by setup.
  auto account = switch_factor(state, caller.user_id, "totp_secret = NULL, totp_enabled = 0", nullptr);
  if (!account) return std::move(account.error());
  auto token = token_for(state, caller.user_id, *account);
  if (!token) return std::move(token.error());
  return auth::with_session_cookie(http::json_response(200, model::TwoFactorDisableResponse{*token}), *token);
}

// Only reads the flag, so it asks for no proof and leaves the failure counter alone.
http::Response status(const AppState& state, const http::Caller& caller, http::Request&) {
  auto enabled = state.db->query_optional<std::int64_t>("SELECT totp_enabled FROM users WHERE id = ?", caller.user_id);
  if (!enabled) return http::database_error(enabled.error().message);
  if (!*enabled) return http::database_error("row not found");
  return http::json_response(200, model::TwoFactorStatusResponse{**enabled != 0});
}

// Works without a signed-in caller: the user id comes from the ticket's row, never from the
// request. Since the ticket is taken before the code is checked, a mistyped code means that the
// user needs a new ticket.
http::Response verify(const AppState& state, http::Request& request) {
  auto body = http::read_json_body<model::TwoFactorVerifyRequest>(request);
  if (!body) return std::move(body.error());

  db::Pool& pool = *state.db;
  // Taking the ticket is one statement: of two attempts with one ticket only one goes on, and every
  // attempt that finds it live uses it up, whatever its outcome.
  auto ticket_user = pool.query_optional<std::string>(
      "DELETE FROM pending_logins WHERE ticket = ? AND expires_at > ? RETURNING user_id", body->ticket,
      format_stored_timestamp(state.clock.wall()));
  if (!ticket_user) return http::database_error(ticket_user.error().message);
  if (!*ticket_user) return http::json_error(400, "Invalid or expired login ticket");
  const std::string& user_id = **ticket_user;

  // The counter is keyed by user, and the user is known only once the ticket has been taken, so
  // this test cannot come earlier.
  const FailureCounter failures = proof_failures(state, user_id);
  auto attempt = failures.begin_attempt();
  if (!attempt) return too_many_failures(attempt.error());
  // Just the exact kind "recovery" leads to the recovery codes; every other value is checked as an
  // authenticator code.
  auto held = body->kind == "recovery" ? redeem_recovery_code(pool, user_id, body->code)
                                       : authenticator_code_holds(state, user_id, body->code);
  if (!held) return std::move(held.error());
  if (!*held) {
    attempt->failed();
    return http::json_error(401, invalid_code);
  }
  attempt->held();

  return signed_in(state, user_id);
}

// Completes a sign-in: reads the user with the current token version and returns a token made from
// them in both the JSON and the cookie. It checks no proof itself, so callers must have finished
// theirs.
http::Response signed_in(const AppState& state, std::string_view user_id) {
  auto account = auth::find_user_with_token_version(*state.db, user_id);
  if (!account) return http::database_error(account.error().message);
  if (!*account) return http::json_error(404, "User not found");
  model::User& user = (*account)->user;
  auto token =
      auth::create_token(state.jwt_secret, user.id, user.username, (*account)->token_version, state.clock.wall());
  if (!token) return http::database_error(token.error().message);
  // The user is moved out only here, after the token has been made from its id and name.
  return auth::with_session_cookie(http::json_response(200, model::LoginResponse::ok(*token, std::move(user))),
                                   *token);
}

namespace {

// The verify row is the one under .open, whose handler takes no caller. The handlers that make or
// check hashes run as Runs::hashing, status runs on the I/O thread, and setup leaves .runs at its
// default.
const http::Route rows[] = {
    {.method = http::Method::post, .pattern = "/auth/2fa/setup", .signed_in = &setup, .sign_in_limit = true},
    {.method = http::Method::post, .pattern = "/auth/2fa/enable",
     .signed_in = &enable, .sign_in_limit = true, .runs = http::Runs::hashing},
    {.method = http::Method::post, .pattern = "/auth/2fa/disable",
     .signed_in = &disable, .sign_in_limit = true, .runs = http::Runs::hashing},
    {.method = http::Method::post, .pattern = "/auth/2fa/regenerate",
     .signed_in = &regenerate, .sign_in_limit = true, .runs = http::Runs::hashing},
    {.method = http::Method::get, .pattern = "/auth/2fa/status",
     .signed_in = &status, .sign_in_limit = true, .runs = http::Runs::io_thread},
    {.method = http::Method::post, .pattern = "/auth/2fa/verify", .open = &verify,
     .sign_in_limit = true, .runs = http::Runs::hashing},
};

}  // namespace

// The span refers to the static table above, so callers may keep it.
std::span<const http::Route> routes() { return rows; }

}  // namespace tovik::routes::two_factor
