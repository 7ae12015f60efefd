#pragma once

// External sign-in through Google (OAuth 2.0 with PKCE), GitHub (OAuth 2.0) and Steam (OpenID 2.0).
// The client makes up a state and a verifier of its own, and opens
// GET /auth/oauth/{provider}?state=...&challenge=...[&return_to=<web origin>] in a browser, the
// challenge being the URL-safe Base64 SHA-256 of its verifier. The start parks the provider's PKCE
// verifier, the client's challenge and the way back under the state (600 s) and redirects to the
// provider; the provider sends the browser back to its callback, which takes the state's entry (one
// callback per state), asks the provider who the person is and finds or makes the account.
//
// The result is handed only to the browser that finished the sign-in: a one-time code (300 s),
// given to that browser as the link "tovik://sign-in?code=...&state=..." for the desktop host, or,
// when the start named one of the server's allowed web origins, as a redirect to
// "<origin>/#sign_in_code=...&state=...". The client then exchanges it once, with its state and its
// verifier, at POST /auth/oauth/exchange. Knowing a state, even having chosen it, yields nothing:
// a start that someone else's browser finishes gives its starter no code. Every failure the browser
// sees is a small page saying so.
//
// Provider settings (GOOGLE_CLIENT_ID/SECRET, GITHUB_CLIENT_ID/SECRET, STEAM_API_KEY and
// OAUTH_REDIRECT_BASE) are read at every request. No page, answer or log line carries a key, a
// secret, a state or a code, beyond the one browser's own way back.

#include <span>
#include <string>
#include <string_view>

#include "server/base/app_state.hpp"
#include "server/http/message.hpp"
#include "server/http/route.hpp"

namespace tovik::routes::oauth {

// The error page with the message escaped ("&", "<", ">", '"' and "'").
std::string error_html(std::string_view message);

// 22 to 256 bytes, each an ASCII letter or digit, "-" or "_".
bool is_valid_state(std::string_view state);

// Drops results aged 300 s or more, then pending starts aged 600 s or more.
void cleanup_expired_oauth(const AppState& state);

// GET /auth/oauth/{provider}. Checks the state, the challenge, the way back and then the provider
// and its settings ("Unknown provider", "Google OAuth not configured", ...) before anything is
// kept; a start that the pending table or the client address's part of it has no room for answers
// 503 with a page saying to come back and "retry-after" (PendingSignIns bounds them).
http::Response oauth_start(const AppState& state, http::Request& request);
// GET /auth/oauth/google/callback
http::Response google_callback(const AppState& state, http::Request& request);
// GET /auth/oauth/github/callback
http::Response github_callback(const AppState& state, http::Request& request);
// GET /auth/oauth/steam/callback
http::Response steam_callback(const AppState& state, http::Request& request);
// POST /auth/oauth/exchange {"code","state","verifier"}: 200 with the sign-in answer of a password
// sign-in, a second-step ticket when the account's second factor is on; 400 "Invalid or expired sign-in code" for a code unknown, used, older than 300 s, or
// presented with another state or a verifier that does not match the start's challenge.
http::Response oauth_exchange(const AppState& state, http::Request& request);

// The rows of this route group.
std::span<const http::Route> routes();

}  // namespace tovik::routes::oauth
