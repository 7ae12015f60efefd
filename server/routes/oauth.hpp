#pragma once

// External sign-in through Google (OAuth 2.0 with PKCE), GitHub (OAuth 2.0) and Steam (OpenID 2.0).
// The client makes up a state, opens GET /auth/oauth/{provider}?state=... in a browser and polls
// GET /auth/oauth/poll?state=... meanwhile. The start parks a PKCE verifier under the state (600 s)
// and redirects to the provider; the provider sends the browser back to its callback, which takes
// the state's entry (one callback per state), asks the provider who the person is, finds or makes
// the account and parks its AuthResponse under the state (300 s); the first poll takes it. The
// browser only ever sees a small page saying whether it worked; every failure is such a page.
//
// Provider settings (GOOGLE_CLIENT_ID/SECRET, GITHUB_CLIENT_ID/SECRET, STEAM_API_KEY and
// OAUTH_REDIRECT_BASE) are read at every request. No page, answer or log line carries a key, a
// secret or a state.

#include <span>
#include <string>
#include <string_view>

#include "server/base/app_state.hpp"
#include "server/http/message.hpp"
#include "server/http/route.hpp"

namespace tovik::routes::oauth {

// The error page with the message escaped ("&", "<", ">", '"' and "'").
std::string error_html(std::string_view message);
// The fixed success page.
std::string_view success_html();

// 22 to 256 bytes, each an ASCII letter or digit, "-" or "_".
bool is_valid_state(std::string_view state);

// Drops results aged 300 s or more, then pending starts aged 600 s or more.
void cleanup_expired_oauth(const AppState& state);

// GET /auth/oauth/{provider}
http::Response oauth_start(const AppState& state, http::Request& request);
// GET /auth/oauth/google/callback
http::Response google_callback(const AppState& state, http::Request& request);
// GET /auth/oauth/github/callback
http::Response github_callback(const AppState& state, http::Request& request);
// GET /auth/oauth/steam/callback
http::Response steam_callback(const AppState& state, http::Request& request);
// GET /auth/oauth/poll: 200 with the AuthResponse, or bare 404 (nothing), 410 (too old), 500.
http::Response oauth_poll(const AppState& state, http::Request& request);

// The rows of this route group.
std::span<const http::Route> routes();

}  // namespace tovik::routes::oauth
