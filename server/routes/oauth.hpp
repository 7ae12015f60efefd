#pragma once

#include <span>

#include "server/base/app_state.hpp"
#include "server/http/message.hpp"
#include "server/http/route.hpp"

namespace tovik::routes::oauth {

// GET /auth/oauth/{provider}
http::Response oauth_start(const AppState& state, http::Request& request);
// GET /auth/oauth/google/callback
http::Response google_callback(const AppState& state, http::Request& request);
// GET /auth/oauth/github/callback
http::Response github_callback(const AppState& state, http::Request& request);
// GET /auth/oauth/steam/callback
http::Response steam_callback(const AppState& state, http::Request& request);
// GET /auth/oauth/poll
http::Response oauth_poll(const AppState& state, http::Request& request);

// The rows of this route group.
std::span<const http::Route> routes();

}  // namespace tovik::routes::oauth
