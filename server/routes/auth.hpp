#pragma once

#include <span>

#include "server/base/app_state.hpp"
#include "server/http/message.hpp"
#include "server/http/route.hpp"

namespace tovik::routes::auth_routes {

// POST /auth/register ("register" is a C++ keyword)
http::Response register_user(const AppState& state, http::Request& request);
// POST /auth/login. Failed sign-ins count per account, five within 900 s answering 429 "Too many
// failed login attempts for this account. Try again later." (with retry-after) even for the right
// password; names without an account count under the client's address instead, five such names
// within 900 s answering the same. Else 401 "Invalid username or password" for either failure.
http::Response login(const AppState& state, http::Request& request);
// POST /auth/refresh: a fresh token for the caller of the bearer header or, without that header, of
// the browser session cookie (auth/session_cookie.hpp), which the answer sets again with the new token.
// The caller's refusals are those of the bearer check, for the cookie's token as for the header's.
http::Response refresh_token(const AppState& state, http::Request& request);
// DELETE /auth/refresh: sign-out of a browser; 204, and the session cookie is removed.
http::Response forget_browser_session(const AppState& state, http::Request& request);
// POST /auth/request-reset
http::Response request_reset(const AppState& state, http::Request& request);
// POST /auth/reset-password
http::Response reset_password(const AppState& state, http::Request& request);
// POST /auth/verify-email
http::Response verify_email(const AppState& state, const http::Caller& caller, http::Request& request);
// POST /auth/resend-verification
http::Response resend_verification(const AppState& state, const http::Caller& caller, http::Request& request);
// GET /auth/me
http::Response me(const AppState& state, const http::Caller& caller, http::Request& request);
// PATCH /auth/me
http::Response update_profile(const AppState& state, const http::Caller& caller, http::Request& request);
// POST /auth/change-password
http::Response change_password(const AppState& state, const http::Caller& caller, http::Request& request);
// DELETE /auth/delete-account
http::Response delete_account(const AppState& state, const http::Caller& caller, http::Request& request);

// The rows of this route group.
std::span<const http::Route> routes();

}  // namespace tovik::routes::auth_routes
