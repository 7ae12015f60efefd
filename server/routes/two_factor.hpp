#pragma once

#include <span>

#include "server/base/app_state.hpp"
#include "server/http/message.hpp"
#include "server/http/route.hpp"

namespace tovik::routes::two_factor {

// POST /auth/2fa/setup
http::Response setup(const AppState& state, const http::Caller& caller, http::Request& request);
// POST /auth/2fa/enable
http::Response enable(const AppState& state, const http::Caller& caller, http::Request& request);
// POST /auth/2fa/disable
http::Response disable(const AppState& state, const http::Caller& caller, http::Request& request);
// POST /auth/2fa/regenerate
http::Response regenerate(const AppState& state, const http::Caller& caller, http::Request& request);
// GET /auth/2fa/status
http::Response status(const AppState& state, const http::Caller& caller, http::Request& request);
// POST /auth/2fa/verify
http::Response verify(const AppState& state, http::Request& request);

// The rows of this route group.
std::span<const http::Route> routes();

}  // namespace tovik::routes::two_factor
