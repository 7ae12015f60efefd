/*
 * Serves the account endpoints: sign-up, sign-in, token renewal, e-mail verification, password
 * reset, profile edits and deletion. A request enters through the route table at the end, and its
 * handler checks the input, reads or writes the users table through the pool, and turns a failed
 * result into an HTTP refusal at once. Mailed codes follow a fixed order: fetch the newest live
 * one, spend a check, compare, then store the effect and mark the code used in one transaction. A
 * password change also raises the account's token version, after which live connections are
 * closed. Sign-in and reset failures are counted per account in one shared limiter.
 */
#include "server/routes/auth.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <cstdio>

#include "server/auth/account_deletion.hpp"
#include "server/auth/email_codes.hpp"
#include "server/auth/jwt.hpp"
#include "server/auth/middleware.hpp"
#include "server/auth/password.hpp"
#include "server/auth/profile_images.hpp"
#include "server/auth/remembered_users.hpp"
#include "server/auth/session_cookie.hpp"
#include "server/auth/email_address.hpp"
#include "server/auth/user_record.hpp"
#include "server/badges/engine.hpp"
#include "server/base/email.hpp"
#include "server/base/log.hpp"
#include "server/base/public_images.hpp"
#include "server/base/secret_codes.hpp"
#include "server/base/storage.hpp"
#include "server/base/text.hpp"
#include "server/base/validation.hpp"
#include "server/db/pool.hpp"
#include "server/db/user_summaries.hpp"
#include "server/http/extract.hpp"
#include "server/http/rate_limit.hpp"
#include "server/http/refusal.hpp"
#include "server/messaging/records.hpp"
#include "server/routes/failure_counter.hpp"
#include "server/routes/two_factor.hpp"
#include "server/ws/broker.hpp"
#include "server/ws/presence.hpp"
#include "shared/ids.hpp"
#include "shared/json/writer.hpp"
#include "shared/model/requests.hpp"
#include "shared/model/responses.hpp"
#include "shared/model/ws_server.hpp"
#include "shared/time.hpp"

namespace tovik::routes::auth_routes {
namespace {

using tovik::auth::CodeKind;

// Used by both lookups that precede the insert in register_user, so their answer does not tell
// whether the e-mail or the username was taken.
constexpr std::string_view registration_conflict = "Registration failed — email or username unavailable";
// One text for an unknown name, a wrong password and a stored value that is no hash, so login
// answers the three alike.
constexpr std::string_view bad_credentials = "Invalid username or password";
constexpr std::string_view sign_in_locked = "Too many failed login attempts for this account. Try again later.";
constexpr std::string_view bad_verification_code = "Invalid or expired verification code";
constexpr std::string_view bad_reset_code = "Invalid or expired reset code";
// Worded as a condition because request_reset gives it in three cases: no such account, a code
// requested too soon after the last one, and a code just issued.
constexpr std::string_view reset_requested =
    "If an account with that email exists, a reset code has been sent.";
// Covers both limits of reset_password, the per-account failure count and the checks allowed for a
// single code. Either way the user gets the same advice.
constexpr std::string_view reset_checks_used_up = "Too many failed attempts. Please request a new reset code.";

http::Response message_answer(std::string_view message) {
  return http::json_response(200, json::Object().set("message", message));
}

// Failed sign-ins to an account count per account: names are free to make up, so keys made from
// them would let anyone fill the table.
FailureCounter sign_in_failures(const AppState& state, std::string_view user_id) {
  return FailureCounter(*state.login_limiter, "login:" + std::string(user_id));
}

// Wrong reset codes count per account, in the failed-sign-in limiter beside the names.
FailureCounter reset_failures(const AppState& state, std::string_view user_id) {
  // Both counters live in one limiter, so the prefix keeps them apart: the id 42 has the keys
  // "login:42" and "reset:42", and wrong reset codes do not add to the count that locks sign-in.
  return FailureCounter(*state.login_limiter, "reset:" + std::string(user_id));
}

// Settles the attempt as failed before answering, so the refusal and the count cannot drift apart.
// The attempt must come from begin_attempt on the account's own counter.
http::Response refuse_sign_in(FailureCounter::Attempt& attempt) {
  attempt.failed();
  return http::json_error(401, bad_credentials);
}

// The condition is pasted into the SQL text while the value is bound. Pass a fixed literal with
// exactly one placeholder as the condition, and put request data in the value alone.
db::Result<bool> any_user_where(db::Pool& pool, std::string_view condition, std::string_view value) {
  auto count = pool.query_one<std::int64_t>(fmt::format("SELECT COUNT(*) FROM users WHERE {}", condition), value);
  if (!count) return std::unexpected(std::move(count.error()));
  return *count > 0;
}

// Builds the inner part of the mail and lets email_html wrap it. The 15 minutes are plain text
// here and again in the text version in mail_reset_code, so a change to the code's lifetime has to
// be carried into both.
std::string reset_mail_html(std::string_view code) {
  const std::string content = fmt::format(
      R"(<p style="font-size:15px;color:#cccccc;line-height:1.5;margin:0 0 20px;">Enter this code in Tovik to reset your password:</p>)"
      R"(<div style="text-align:center;"><span style="display:inline-block;font-size:32px;font-weight:700;letter-spacing:8px;)"
      R"(color:#ffffff;background:#333333;padding:16px 32px;border-radius:8px;font-family:monospace;">{}</span></div>)"
      R"(<p style="font-size:13px;color:#888888;margin:20px 0 0;">This code expires in 15 minutes. If you didn't request a password reset, ignore this email.</p>)",
      html_escape(code));
  return email_html("Password reset", content);
}

// Returns nothing on purpose of the caller's flow: a failed send is logged, and request_reset
// still gives its usual answer. The log line carries the address and the error but not the code.
void mail_reset_code(const AppState& state, std::string_view address, std::string_view code) {
  auto sent = send_email(*state.email, address, "Your Tovik password reset code",
                         reset_mail_html(code),
                         fmt::format("Your Tovik password reset code is: {}. It expires in 15 minutes.", code));
  if (!sent) log::error("Failed to send reset email to {}: {}", address, sent.error());
}

// The hash and token version sit beside the user rather than inside it, because login writes the
// user itself into the JSON answer.
struct SignInRow {
  model::User user;
  std::string password_hash;
  std::int64_t token_version = 0;
};

// Has three outcomes: an error when the database fails, an empty optional when no account has the
// name, and a filled one otherwise. The name matches in any letter case, as LOWER is applied to
// both sides, and one query fetches what login needs.
db::Result<std::optional<SignInRow>> find_sign_in_row(db::Pool& pool, std::string_view username) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(std::move(conn.error()));
  auto row = conn->query(fmt::format("SELECT {}, password_hash, token_version FROM users "
                                     "WHERE LOWER(username) = LOWER(?) LIMIT 1",
                                     tovik::auth::user_columns),
                         username);
  if (!row) return std::unexpected(std::move(row.error()));
  auto found = row->step();
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return std::optional<SignInRow>{};
  // Columns count from zero. The user takes 0 to 8, so the hash is at 9 and the token version at
  // 10. A column added to user_columns moves both, and these two indexes must move with it.
  return std::optional<SignInRow>{
      SignInRow{tovik::auth::user_from_columns(*row), row->get<std::string>(9), row->get<std::int64_t>(10)}};
}

// Stores the new hash and retires the code together, so a failure never leaves one without the other.
db::Result<void> store_reset_password(const AppState& state, std::string_view user_id, std::string_view password_hash,
                                      std::string_view code_id) {
  // Declared before the transaction, so it is destroyed after it: locals go in reverse order. Keep
  // this order, here and in store_email_verified.
  tovik::auth::TokenRevocation revocation(state, user_id);
  auto tx = db::begin_immediate(*state.db);
  if (!tx) return std::unexpected(std::move(tx.error()));
  // Writes the hash and raises the token version through one call, so that tokens issued under the
  // old password stop being valid once the commit succeeds.
  auto updated = revocation.raise(tx->conn(), "password_hash = ?", password_hash);
  if (!updated) return std::unexpected(std::move(updated.error()));
  if (auto used = tovik::auth::mark_code_used(tx->conn(), CodeKind::password_reset, code_id); !used) return used;
  return tx->commit();
}

// Sets the verified flag and retires the code in one transaction, with the same shape as
// store_reset_password. It goes through UserChange rather than TokenRevocation, since proving an
// address is no reason to end the user's sessions.
db::Result<void> store_email_verified(const AppState& state, std::string_view user_id, std::string_view code_id) {
  tovik::auth::UserChange change(state, user_id);
  auto tx = db::begin_immediate(*state.db);
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto updated = change.set(tx->conn(), "email_verified = 1");
  if (!updated) return std::unexpected(std::move(updated.error()));
  if (auto used = tovik::auth::mark_code_used(tx->conn(), CodeKind::email_verification, code_id); !used) return used;
  return tx->commit();
}

// Folds the letters A to Z and compares other bytes as they are: 'Q' is 81, and 81 - 65 + 97 gives
// 113, which is 'q'. The sizes are compared first because std::equal is given no end for the
// second range and would read past a shorter one.
bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [&](char x, char y) { return lower(x) == lower(y); });
}

// The e-mail step of a profile change: the address is stored unverified and a code goes to it,
// unless it is the current one in other letter case. Gives the refusal, if any.
std::optional<http::Response> change_email(const AppState& state, std::string_view user_id, std::string_view sent) {
  const std::string email = tovik::auth::normalize_email(sent);
  // An address without an '@' is refused before any query runs, by the same rule register_user
  // applies to a new account.
  if (email.find('@') == std::string::npos) return http::json_error(400, "Invalid email address");
  db::Pool& pool = *state.db;
  // The layers are, from outside in, the query's result, the row and the nullable column. That is
  // why the comparison below tests the row and the column before it reads the text with three
  // stars.
  auto current = pool.query_optional<std::optional<std::string>>("SELECT email FROM users WHERE id = ?", user_id);
  if (!current) return http::database_error(current.error().message);
  // Leaving here skips the update, so a verified address stays verified, no code is sent, and the
  // stored spelling remains as it was.
  if (*current && **current && ascii_equal_ignoring_case(***current, email)) return std::nullopt;

  // The user's own row is left out of the count, so only another account that holds the address
  // leads to the 409.
  auto held = pool.query_one<std::int64_t>("SELECT COUNT(*) FROM users WHERE LOWER(email) = LOWER(?) AND id != ?",
                                           email, user_id);
  if (!held) return http::database_error(held.error().message);
  if (*held > 0) return http::json_error(409, "Email unavailable");
  // The new address and the cleared flag go in with one statement, so the row never shows the new
  // address with the old one's verification.
  if (auto written = tovik::auth::UserChange(state, user_id).set(pool, "email = ?, email_verified = 0", email);
      !written) {
    return http::database_error(written.error().message);
  }
  // By now the address is stored, so a failure to issue the code is logged and the change still
  // counts as done. The user can ask for another code through resend_verification.
  if (auto issued = tovik::auth::issue_verification_code(state, user_id, email, unix_seconds(state.clock.wall()));
      !issued) {
    log::error("Failed to store verification code for user {}: {}", user_id, issued.error().message);
  }
  return std::nullopt;
}

constexpr std::size_t max_status_text_chars = 128;

// To everyone who shares a server, an accepted conversation or a friendship with the user, then to
// the user's own connections. When the co-members cannot be read only the user is told.
void tell_co_members_and_self(const AppState& state, std::string_view user_id, const model::WsServerMessage& message) {
  // Serialized once and used for both sends, so co-members and the user's own devices receive the
  // same frame.
  const auto frame = ws::serialize_frame(message);
  if (auto audience = db::load_co_members(*state.db, user_id)) state.broker->send_frame_to_users(std::move(*audience), frame);
  state.broker->send_frame_to_user(user_id, frame);
}

// The status-text step: the empty text clears, a longer text keeps its first 128 characters. A real
// change goes to everyone who sees the user's status, and to the user's own connections.
std::optional<http::Response> change_status_text(const AppState& state, std::string_view user_id,
                                                 const std::optional<std::string>& sent) {
  // Stays empty both for a null and for an empty text, so the two ways of clearing the status end
  // up as one value.
  std::optional<std::string> status_text;
  // The cut comes before the comparison with the stored text. If a text of 130 characters is
  // stored as its first 128, sending the same 130 again compares equal and causes no write and no
  // message.
  if (sent && !sent->empty()) status_text = std::string(text::first_chars(*sent, max_status_text_chars));
  db::Pool& pool = *state.db;
  auto current =
      pool.query_optional<std::optional<std::string>>("SELECT status_text FROM users WHERE id = ?", user_id);
  if (!current) return http::database_error(current.error().message);
  // A missing row counts as having no status text here. Clearing a status that is already empty
  // compares two empty optionals and ends the step before the write and the broadcast.
  if ((*current ? **current : std::nullopt) == status_text) return std::nullopt;
  if (auto written = tovik::auth::UserChange(state, user_id).set(pool, "status_text = ?", status_text); !written) {
    return http::database_error(written.error().message);
  }

  // Sent after the write has succeeded, so nobody is told of a status that was not stored.
  tell_co_members_and_self(state, user_id,
                           model::WsServerMessage(model::ws_server::UserStatusChanged{std::string(user_id), status_text}));
  return std::nullopt;
}

// A new display name or picture reaches everyone who is shown the user, and his other devices.
void announce_profile_change(const AppState& state, const model::User& before, const model::User& after) {
  // Compares just the three fields the message carries. An edit of the e-mail or the status text
  // therefore sends nothing from here; the status has its own message in change_status_text.
  if (before.display_name == after.display_name && before.avatar == after.avatar && before.header == after.header) {
    return;
  }
  // The message holds the three values as they are now, even if one of them changed, so a receiver
  // can replace what it shows without knowing the old state.
  tell_co_members_and_self(state, after.id,
                           model::WsServerMessage(model::ws_server::UserProfileChanged{
                               after.id, after.display_name, after.avatar, after.header}));
}

}  // namespace

// Runs the cheap checks first and hashes the password last, as hashing is slow by design. The row
// is inserted before the badge event, the token and the verification code, which refer to the new
// user's id.
http::Response register_user(const AppState& state, http::Request& request) {
  auto body = http::read_json_body<model::RegisterRequest>(request);
  if (!body) return std::move(body.error());

  const std::string email = tovik::auth::normalize_email(body->email);
  if (email.find('@') == std::string::npos) return http::json_error(400, "Invalid email address");
  if (auto valid = validation::validate_username(body->username); !valid) return http::refusal_response(valid.error());
  if (body->display_name) {
    if (auto valid = validation::validate_name(*body->display_name, "Display name"); !valid) {
      return http::refusal_response(valid.error());
    }
  }
  auto email_taken = any_user_where(*state.db, "LOWER(email) = LOWER(?)", email);
  if (!email_taken) return http::database_error(email_taken.error().message);
  if (*email_taken) return http::json_error(409, registration_conflict);
  auto username_taken = any_user_where(*state.db, "LOWER(username) = LOWER(?)", body->username);
  if (!username_taken) return http::database_error(username_taken.error().message);
  if (*username_taken) return http::json_error(409, registration_conflict);
  if (auto valid = tovik::auth::validate_password(body->password); !valid) return http::refusal_response(valid.error());

  // Built before the insert so that the row and the answer share the same id and creation time. A
  // missing display name falls back to the username. The picture, header and status fields are not
  // in the INSERT, so the answer relies on their columns starting out null.
  model::User user{
      .id = new_id(),
      .username = body->username,
      .display_name = body->display_name.value_or(body->username),
      .avatar = std::nullopt,
      .header = std::nullopt,
      .status_text = std::nullopt,
      .email = email,
      .email_verified = false,
      .created_at = state.clock.wall(),
  };
  auto password_hash = tovik::auth::hash_password_blocking(body->password);
  if (!password_hash) return http::refusal_response(password_hash.error());

  auto inserted = state.db->execute(
      "INSERT INTO users (id, username, password_hash, display_name, email, created_at) VALUES (?, ?, ?, ?, ?, ?)",
      user.id, user.username, *password_hash, user.display_name, email, format_stored_timestamp(user.created_at));
  // Two requests can both pass the lookups above before either one inserts. The database's unique
  // constraint then decides, and the later request gets a 409 instead of a server error.
  if (!inserted) {
    if (inserted.error().is_unique_violation()) return http::json_error(409, "Username already taken");
    return http::database_error(inserted.error().message);
  }

  tovik::badges::handle_event(state, user.id, tovik::badges::SignedUp{});

  // The INSERT does not set token_version, so the 0 given here has to agree with the column's
  // default. If that default changes, this value must change too.
  auto token = tovik::auth::create_token(state.jwt_secret, user.id, user.username, 0, state.clock.wall());
  if (!token) return http::failure("Failed to create token", token.error().message);

  // The account already exists at this point, so a failure is logged and sign-up still succeeds.
  // The user can request a code again once signed in.
  if (auto issued = tovik::auth::issue_verification_code(state, user.id, email, unix_seconds(user.created_at));
      !issued) {
    log::error("Failed to store verification code for user {}: {}", user.id, issued.error().message);
  }
  // The user is moved into the answer, which is why this comes last: the steps above still read
  // its id, name and creation time.
  return tovik::auth::with_session_cookie(http::json_response(201, model::AuthResponse{*token, std::move(user)}),
                                         *token);
}

// Looks up the account, opens a counted attempt, checks the password, settles the attempt, and
// then either asks for the second factor or issues the token. Each early return leaves without a
// session cookie from this function.
http::Response login(const AppState& state, http::Request& request) {
  auto body = http::read_json_body<model::LoginRequest>(request);
  if (!body) return std::move(body.error());

  auto row = find_sign_in_row(*state.db, body->username);
  if (!row) return http::database_error(row.error().message);
  // A name without an account is answered as a wrong password, always: it has nothing to lock, and
  // a lock of its own would tell which names have accounts. The address's sign-in limit counts it.
  if (!*row) return http::json_error(401, bad_credentials);

  const FailureCounter failures = sign_in_failures(state, (*row)->user.id);
  // Opened before the password is checked, so a locked account costs no hashing. It also means
  // that the right password is refused until the lock has passed.
  auto attempt = failures.begin_attempt();
  if (!attempt) return http::rate_limited(sign_in_locked, attempt.error());

  // A stored value that is no password hash at all (external sign-in, deleted account, the built-in
  // assistant) can never match; it counts as a failed attempt like a wrong password.
  auto matches = tovik::auth::verify_password_blocking(body->password, (*row)->password_hash);
  if (!matches || !*matches) return refuse_sign_in(*attempt);
  // The password was right, so the attempt is settled as held even if a second step follows. The
  // count here covers passwords alone.
  attempt->held();

  SignInRow& account = **row;
  // When a second factor is required, its response replaces the whole answer, and the token below
  // is not created.
  if (auto second_step = two_factor::second_step_if_required(state, account.user.id)) return std::move(*second_step);

  // The version was read in the same row as the hash. If the password is changed while this
  // request is checking the old one, the token carries the earlier version and is retired along
  // with the others.
  auto token = tovik::auth::create_token(state.jwt_secret, account.user.id, account.user.username,
                                         account.token_version, state.clock.wall());
  if (!token) return http::failure("Failed to create token", token.error().message);
  return tovik::auth::with_session_cookie(
      http::json_response(200, model::LoginResponse::ok(*token, std::move(account.user))), *token);
}

// Trades a valid token for a fresh one, which goes out both in the body and as the session cookie,
// so clients that send a header and browsers that send a cookie are both served.
http::Response refresh_token(const AppState& state, http::Request& request) {
  // An authorization header takes precedence: when one is present, the cookie is not even looked
  // at. With neither, authenticate works on the bare request and supplies the refusal.
  const auto cookie = request.headers.contains("authorization") ? std::nullopt : tovik::auth::session_cookie(request);
  auto caller = cookie ? tovik::auth::authenticate_token(state, *cookie) : tovik::auth::authenticate(state, request);
  if (!caller) return http::refusal_response(caller.error());
  // The version is taken from the users row, so the new token matches what the account holds now.
  auto version = state.db->query_one<std::int64_t>("SELECT token_version FROM users WHERE id = ?", caller->user_id);
  if (!version) return http::database_error(version.error().message);
  auto token =
      tovik::auth::create_token(state.jwt_secret, caller->user_id, caller->username, *version, state.clock.wall());
  if (!token) return http::failure("Failed to create token", token.error().message);
  return tovik::auth::with_session_cookie(http::json_response(200, json::Object().set("token", *token)), *token);
}

// Tells the browser to drop its cookie and does nothing else. The token version is not raised, so
// the user's other devices stay signed in. No caller is needed, which lets a browser clear a
// cookie whose session has already ended.
http::Response forget_browser_session(const AppState&, http::Request&) {
  auto answer = http::empty(204);
  answer.headers.add("set-cookie", tovik::auth::cleared_session_cookie_header());
  return answer;
}

http::Response me(const AppState& state, const http::Caller& caller, http::Request&) {
  auto user = tovik::auth::stored_user(state, caller.user_id);
  if (!user) return http::database_error(user.error().message);
  // A token can outlive the lookup of its user, so a row that is gone gives a 404, separate from
  // the database failure above.
  if (!*user) return http::json_error(404, "User not found");
  return http::json_response(200, **user);
}

// Checks the code against the newest live one of the signed-in user, so a code issued to another
// account does not match here. On success the answer is the user as read back after the update.
http::Response verify_email(const AppState& state, const http::Caller& caller, http::Request& request) {
  auto body = http::read_json_body<model::VerifyEmailRequest>(request);
  if (!body) return std::move(body.error());

  db::Pool& pool = *state.db;
  auto code = tovik::auth::newest_live_code(pool, CodeKind::email_verification, caller.user_id,
                                            unix_seconds(state.clock.wall()));
  if (!code) return http::database_error(code.error().message);
  if (!*code) return http::json_error(400, bad_verification_code);
  // The check is spent before the code is compared, so a request that breaks off in between has
  // still used one. A result of false means none were left, and the code is then burned and has to
  // be replaced.
  auto counted = tovik::auth::count_code_check(pool, CodeKind::email_verification, (*code)->id);
  if (!counted) return http::database_error(counted.error().message);
  if (!*counted) {
    tovik::auth::burn_code(pool, CodeKind::email_verification, (*code)->id);
    return http::json_error(429, "Too many failed attempts. Please request a new verification code.");
  }
  if (!secret_codes::verify_code(state.jwt_secret, body->code, (*code)->stored_hash)) {
    return http::json_error(400, bad_verification_code);
  }
  if (auto done = store_email_verified(state, caller.user_id, (*code)->id); !done) {
    return http::database_error(done.error().message);
  }

  auto user = tovik::auth::find_user(pool, caller.user_id);
  if (!user) return http::database_error(user.error().message);
  // The update for this user has just succeeded, so a missing row is treated as a database error
  // here and not as a 404.
  if (!*user) return http::database_error("row not found");
  return http::json_response(200, **user);
}

// Unlike request_reset, this states the real reason for each refusal, including the time left to
// wait, because the caller is signed in and asks about his own account.
http::Response resend_verification(const AppState& state, const http::Caller& caller, http::Request&) {

  db::Pool& pool = *state.db;
  auto account = pool.query_optional<std::optional<std::string>, bool>(
      "SELECT email, email_verified FROM users WHERE id = ?", caller.user_id);
  if (!account) return http::database_error(account.error().message);
  if (!*account) return http::json_error(404, "User not found");
  const auto& [email, verified] = **account;
  if (verified) return message_answer("Email already verified.");
  if (!email) return http::json_error(400, "No email address on account");

  // One reading of the clock serves both the waiting check and the new code, so the two cannot
  // disagree about the current second.
  const std::int64_t now_seconds = unix_seconds(state.clock.wall());
  auto wait = tovik::auth::seconds_until_next_code(pool, CodeKind::email_verification, caller.user_id, now_seconds);
  if (!wait) return http::database_error(wait.error().message);
  if (*wait > 0) return http::rate_limited("Please wait before requesting another code", std::chrono::seconds(*wait));
  if (auto done = tovik::auth::issue_verification_code(state, caller.user_id, *email, now_seconds); !done) {
    return http::database_error(done.error().message);
  }
  return message_answer("Verification code sent.");
}

// Answers the same way whether or not the address belongs to an account, so the message does not
// reveal which addresses are registered. Only a request that cannot be read or a database failure
// looks different.
http::Response request_reset(const AppState& state, http::Request& request) {
  auto body = http::read_json_body<model::RequestResetRequest>(request);
  if (!body) return std::move(body.error());

  db::Pool& pool = *state.db;
  const std::string email = tovik::auth::normalize_email(body->email);
  auto account = pool.query_optional<std::string>("SELECT id FROM users WHERE LOWER(email) = LOWER(?)", email);
  if (!account) return http::database_error(account.error().message);
  if (!*account) return message_answer(reset_requested);
  const std::string& user_id = **account;

  const std::int64_t now_seconds = unix_seconds(state.clock.wall());
  auto wait = tovik::auth::seconds_until_next_code(pool, CodeKind::password_reset, user_id, now_seconds);
  if (!wait) return http::database_error(wait.error().message);
  // A request made too early gets the usual message with no new code. A rate-limit answer here
  // would show that the account exists.
  if (*wait > 0) return message_answer(reset_requested);

  auto code = tovik::auth::store_new_code(pool, state.jwt_secret, CodeKind::password_reset, user_id, now_seconds);
  if (!code) return http::database_error(code.error().message);
  // The code is stored before it is mailed, so a code that reaches the user is already known to
  // the database.
  mail_reset_code(state, email, *code);
  return message_answer(reset_requested);
}

// Passes two limits before the code is compared: the account's failure count, then the checks of
// the code itself. The new password is stored last. No token is handed out, so the user signs in
// again with the new password.
http::Response reset_password(const AppState& state, http::Request& request) {
  auto body = http::read_json_body<model::ResetPasswordRequest>(request);
  if (!body) return std::move(body.error());

  db::Pool& pool = *state.db;
  const std::string email = tovik::auth::normalize_email(body->email);
  auto account = pool.query_optional<std::string>("SELECT id FROM users WHERE LOWER(email) = LOWER(?)", email);
  if (!account) return http::database_error(account.error().message);
  if (!*account) return http::json_error(400, bad_reset_code);
  const std::string& user_id = **account;

  // Each code allows five checks and a new code can be asked for every minute, so wrong codes are
  // also counted per account: five within 900 s stop every check until the window has passed.
  const FailureCounter failures = reset_failures(state, user_id);
  auto attempt = failures.begin_attempt();
  if (!attempt) return http::rate_limited(reset_checks_used_up, attempt.error());

  auto code = tovik::auth::newest_live_code(pool, CodeKind::password_reset, user_id, unix_seconds(state.clock.wall()));
  if (!code) return http::database_error(code.error().message);
  if (!*code) return http::json_error(400, bad_reset_code);
  // Burns the code and refuses with 429, for the two places below that can find its checks used
  // up.
  const auto checks_used_up = [&] {
    tovik::auth::burn_code(pool, CodeKind::password_reset, (*code)->id);
    return http::json_error(429, reset_checks_used_up);
  };
  // Uses the number read along with the code, which saves a write: with a limit of 5, a code that
  // has 5 attempts stops here. The number may be out of date if another request spent the last
  // check meanwhile, so count_code_check below has the final say.
  if ((*code)->attempts >= tovik::auth::code_max_checks) return checks_used_up();
  auto counted = tovik::auth::count_code_check(pool, CodeKind::password_reset, (*code)->id);
  if (!counted) return http::database_error(counted.error().message);
  if (!*counted) return checks_used_up();
  if (!secret_codes::verify_code(state.jwt_secret, body->code, (*code)->stored_hash)) {
    attempt->failed();
    return http::json_error(400, bad_reset_code);
  }
  // The right code settles the attempt before the new password is judged. If that password is then
  // refused, the code has not been marked used and can be sent again with a better one, though
  // each try spends one of its checks.
  attempt->held();

  if (auto valid = tovik::auth::validate_password(body->new_password); !valid) {
    return http::refusal_response(valid.error());
  }
  auto password_hash = tovik::auth::hash_password_blocking(body->new_password);
  if (!password_hash) return http::refusal_response(password_hash.error());
  // Connections are closed only after this has committed. On failure the old password and the code
  // both remain as they were, and nobody is disconnected.
  if (auto done = store_reset_password(state, user_id, *password_hash, (*code)->id); !done) {
    return http::database_error(done.error().message);
  }
  state.broker->close_user_connections(user_id);  // their tokens were just revoked
  return message_answer("Password has been reset successfully.");
}

// Requires the current password even though the caller is signed in. Afterwards every older token
// is retired, and this caller receives a new one in the answer.
http::Response change_password(const AppState& state, const http::Caller& caller, http::Request& request) {
  auto body = http::read_json_body<model::ChangePasswordRequest>(request);
  if (!body) return std::move(body.error());

  db::Pool& pool = *state.db;
  auto stored = pool.query_optional<std::string>("SELECT password_hash FROM users WHERE id = ?", caller.user_id);
  if (!stored) return http::database_error(stored.error().message);
  if (!*stored) return http::json_error(404, "User not found");
  auto matches = tovik::auth::verify_password_blocking(body->current_password, **stored);
  // A stored value that cannot be checked gives its own refusal here, while login hides that case
  // behind the wrong-password text. The caller already owns the account, so there is nothing to
  // conceal.
  if (!matches) return http::refusal_response(matches.error());
  if (!*matches) return http::json_error(401, "Current password is incorrect");

  if (auto valid = tovik::auth::validate_password(body->new_password); !valid) {
    return http::refusal_response(valid.error());
  }
  auto password_hash = tovik::auth::hash_password_blocking(body->new_password);
  if (!password_hash) return http::refusal_response(password_hash.error());
  tovik::auth::TokenRevocation revocation(state, caller.user_id);
  // Hash and version change in one call on the pool. No transaction is opened because, unlike in a
  // reset, there is no code to retire along with them.
  if (auto written = revocation.raise(pool, "password_hash = ?", *password_hash); !written) {
    return http::database_error(written.error().message);
  }
  state.broker->close_user_connections(caller.user_id);  // their tokens were just revoked

  // Must come after the raise: the new token needs the raised version, since one made with the
  // former version would be retired like the rest.
  auto account = tovik::auth::find_user_with_token_version(pool, caller.user_id);
  if (!account) return http::database_error(account.error().message);
  if (!*account) return http::database_error("row not found");
  model::User& user = (*account)->user;
  auto token = tovik::auth::create_token(state.jwt_secret, user.id, user.username, (*account)->token_version,
                                         state.clock.wall());
  if (!token) return http::failure("Failed to create token", token.error().message);
  return tovik::auth::with_session_cookie(http::json_response(200, model::AuthResponse{*token, std::move(user)}),
                                         *token);
}

// Applies the fields that were sent in a fixed order: name, images, e-mail, status text. Each step
// writes on its own, so a refusal ends the request and keeps what earlier steps stored.
http::Response update_profile(const AppState& state, const http::Caller& caller, http::Request& request) {
  auto body = http::read_json_body<model::UpdateProfileRequest>(request);
  if (!body) return std::move(body.error());

  // Both image sizes are checked before the first write, so an oversized one is refused with the
  // profile untouched.
  if (body->avatar.has_value() && body->avatar.value().size() > tovik::auth::max_avatar_text) {
    return http::json_error(400, tovik::auth::avatar_too_large);
  }
  if (body->header.has_value() && body->header.value().size() > tovik::auth::max_header_text) {
    return http::json_error(400, tovik::auth::header_too_large);
  }
  db::Pool& pool = *state.db;
  // What others are shown of the user, to tell them when it changes.
  std::optional<model::User> shown_before;
  // The old state is read only if a field that others are shown was sent. If the read fails, the
  // edit goes on and the announcement is left out.
  if (body->display_name || body->avatar.given() || body->header.given()) {
    if (auto found = tovik::auth::find_user(pool, caller.user_id); found && *found) shown_before = std::move(**found);
  }
  if (body->display_name) {
    if (auto valid = validation::validate_name(*body->display_name, "Display name"); !valid) {
      return http::refusal_response(valid.error());
    }
    if (auto written =
            tovik::auth::UserChange(state, caller.user_id).set(pool, "display_name = ?", *body->display_name);
        !written) {
      return http::database_error(written.error().message);
    }
  }
  using tovik::auth::ProfileImage;
  // Pointers are paired with the kinds so that the image texts, which can be long, are not copied.
  // The call is made for a field that was not sent as well, so set_profile_image has to accept
  // that case.
  for (const auto& [kind, value] : {std::pair{ProfileImage::avatar, &body->avatar},
                                    std::pair{ProfileImage::header, &body->header}}) {
    if (auto stored = tovik::auth::set_profile_image(state, caller.user_id, kind, *value); !stored) {
      return http::refusal_response(stored.error());
    }
  }
  if (body->email) {
    // A returned value is a refusal and ends the request; an empty one means the step is done or
    // had nothing to do. The status step below works the same way.
    if (auto changed = change_email(state, caller.user_id, *body->email)) return std::move(*changed);
  }
  // Tests whether the field was sent at all, since an empty new value is meaningful here: it
  // clears the text.
  if (body->status_text.given()) {
    if (auto changed = change_status_text(state, caller.user_id, body->status_text.new_value())) {
      return std::move(*changed);
    }
  }

  // Read again so that the answer shows what was stored, such as a shortened status text, and so
  // that the announcement compares real before and after states.
  auto user = tovik::auth::find_user(pool, caller.user_id);
  if (!user) return http::database_error(user.error().message);
  if (!*user) return http::json_error(404, "User not found");
  if (shown_before) announce_profile_change(state, *shown_before, **user);
  return http::json_response(200, **user);
}

// Deletes the rows first and stops there on failure, leaving connections and files alone. After
// that the remaining steps are cleanup, and the answer is 204 whatever comes of them.
http::Response delete_account(const AppState& state, const http::Caller& caller, http::Request&) {
  // Read before the memberships go: once the sockets close, nobody is left to tell he went offline.
  auto co_members = db::load_co_members(*state.db, caller.user_id);
  auto removed = tovik::auth::delete_account_rows(state, caller.user_id);
  if (!removed) return http::refusal_response(removed.error());
  // Every token of the account was just revoked: no live socket may outlast it.
  state.broker->close_user_connections(caller.user_id);
  state.broker->unsubscribe_all_for_user(caller.user_id);
  // The deletion has already happened, so an audience that could not be loaded is logged and costs
  // only the offline notice.
  if (co_members) {
    ws::announce_offline(state, caller.user_id, std::move(*co_members));
  } else {
    log::error("failed to load co-members of deleted user {}: {}", caller.user_id, co_members.error().message);
  }

  // Files go after the rows, so no surviving row points at a missing attachment. The ids and the
  // avatar come from the deletion's result because the rows that held them are gone.
  messaging::remove_stored_attachments(state, removed->attachment_ids);
  if (removed->avatar) {
    // Only an image issued for this account: a row may also name another account's image.
    const PublicImages images(state.storage.get(), state.uploads_dir);
    if (auto key = images.replaceable_key(*removed->avatar, ImageKind::avatar, caller.user_id)) {
      (void)images.remove(*key);
    }
  }
  return http::empty(204);
}

namespace {

// Each row sets either open, for handlers called without a signed-in user, or signed_in, for
// handlers that also receive the caller. The four rows marked hashing are those whose handlers
// call the blocking password functions; a new handler that does so needs the same mark. Designated
// initializers must keep the order in which http::Route declares its members.
const http::Route rows[] = {
    {.method = http::Method::post, .pattern = "/auth/register",
     .open = &register_user, .sign_in_limit = true, .runs = http::Runs::hashing},
    {.method = http::Method::post, .pattern = "/auth/login", .open = &login,
     .sign_in_limit = true, .runs = http::Runs::hashing},
    {.method = http::Method::post, .pattern = "/auth/refresh",
     .open = &refresh_token, .sign_in_limit = true},
    {.method = http::Method::del, .pattern = "/auth/refresh",
     .open = &forget_browser_session, .sign_in_limit = true},
    {.method = http::Method::post, .pattern = "/auth/request-reset",
     .open = &request_reset, .sign_in_limit = true},
    {.method = http::Method::post, .pattern = "/auth/reset-password",
     .open = &reset_password, .sign_in_limit = true, .runs = http::Runs::hashing},
    {.method = http::Method::post, .pattern = "/auth/verify-email",
     .signed_in = &verify_email, .sign_in_limit = true},
    {.method = http::Method::post, .pattern = "/auth/resend-verification",
     .signed_in = &resend_verification, .sign_in_limit = true},
    {.method = http::Method::get, .pattern = "/auth/me",
     .signed_in = &me, .sign_in_limit = true, .runs = http::Runs::io_thread},
    {.method = http::Method::patch, .pattern = "/auth/me",
     .signed_in = &update_profile, .sign_in_limit = true},
    {.method = http::Method::post, .pattern = "/auth/change-password",
     .signed_in = &change_password, .sign_in_limit = true, .runs = http::Runs::hashing},
    {.method = http::Method::del, .pattern = "/auth/delete-account",
     .signed_in = &delete_account, .sign_in_limit = true},
};

}  // namespace

// The span refers to a static array, so it stays valid for as long as the program runs.
std::span<const http::Route> routes() { return rows; }

}  // namespace tovik::routes::auth_routes
