#pragma once

// The second sign-in factor: setting up an authenticator secret, switching the factor on and off,
// renewing recovery codes, its status, and the second step of a password sign-in that answered a
// ticket. Every database failure, and a token that cannot be signed, answers 500 "Database error".
//
// An authenticator code proves once: the user's last spent time step is kept, and a code of that
// step or an earlier one is refused like a wrong code (a new secret starts afresh). Proofs are
// counted per user in the two-factor limiter ("totp:" + user id): five failed proofs within 900 s,
// on any of enable, regenerate, disable and verify, answer 429 "Too many failed 2FA attempts. Try
// again later." to every proof until the window has run out; a held proof clears the count. Switching the factor on or off raises the token version, replaces or removes the recovery
// codes in the same transaction and closes the user's open gateway connections.
//
//   auto secret = two_factor::load_totp_secret(*state.db, auth::totp_seed_key(state.jwt_secret), user_id);
//   if (!secret) return std::move(secret.error());   // 404, 500 "Database error" or "... unreadable"
//   if (!*secret) ...                                 // no secret set up

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "server/auth/totp.hpp"
#include "server/base/app_state.hpp"
#include "server/db/pool.hpp"
#include "server/http/message.hpp"
#include "server/http/route.hpp"

namespace tovik::routes::two_factor {

// POST /auth/2fa/setup: a new secret replaces one not yet switched on; 409 while the factor is on.
http::Response setup(const AppState& state, const http::Caller& caller, http::Request& request);
// POST /auth/2fa/enable: 409 "Run 2FA setup first", 400 "Invalid 2FA code"; ten codes and a token.
http::Response enable(const AppState& state, const http::Caller& caller, http::Request& request);
// POST /auth/2fa/disable: an authenticator code, else the password; 400 "Enter your 2FA code or
// password to disable 2FA" when neither proves. Answers a fresh token.
http::Response disable(const AppState& state, const http::Caller& caller, http::Request& request);
// POST /auth/2fa/regenerate: 409 "2FA is not set up", 400 "Invalid 2FA code"; ten new codes.
http::Response regenerate(const AppState& state, const http::Caller& caller, http::Request& request);
// GET /auth/2fa/status
http::Response status(const AppState& state, const http::Caller& caller, http::Request& request);
// POST /auth/2fa/verify: 400 "Invalid or expired login ticket", 429, 401 "Invalid 2FA code", else
// {"status":"ok","token":...,"user":...}. Kind "recovery" spends a recovery code; any other kind is
// an authenticator code.
http::Response verify(const AppState& state, http::Request& request);

// For a sign-in that has proved who the person is (a password, an external provider): when the
// account's second factor is on, the answer {"status":"pending_2fa","ticket":...} with a ticket valid
// 300 s for POST /auth/2fa/verify; nothing when the factor is off; 500 "Database error" on failure.
std::optional<http::Response> second_step_if_required(const AppState& state, std::string_view user_id);

// The answer {"status":"ok","token":...,"user":...} for a person who has passed every step of a
// sign-in, with the browser session cookie; 404 "User not found", 500 "Database error".
http::Response signed_in(const AppState& state, std::string_view user_id);

// The user's authenticator secret opened with `key`; nothing when none is set. Refusals: 404 "User
// not found", 500 "Database error", 500 "Stored 2FA secret is unreadable".
std::expected<std::optional<tovik::auth::TotpSecret>, http::Response> load_totp_secret(db::Pool& pool,
                                                                                const tovik::auth::SealingKey& key,
                                                                                std::string_view user_id);

// Ten fresh recovery codes with their hashes (hashed before any transaction opens).
struct RecoveryCodeIssue {
  std::vector<std::string> codes;
  std::vector<std::string> hashes;
};
std::expected<RecoveryCodeIssue, http::Response> issue_recovery_codes();

// Inside the caller's transaction: removes the user's recovery codes and stores the issue's hashes.
db::Result<void> replace_recovery_codes(db::Connection& conn, std::string_view user_id,
                                        const RecoveryCodeIssue& issue, std::string_view created_at);

// The rows of this route group.
std::span<const http::Route> routes();

}  // namespace tovik::routes::two_factor
