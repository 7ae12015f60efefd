#pragma once

#include "server/base/app_state.hpp"
#include "server/http/message.hpp"

namespace tovik::routes::two_factor {

// POST /auth/2fa/setup
http::Response setup(const AppState& state, http::Request& request);
// POST /auth/2fa/enable
http::Response enable(const AppState& state, http::Request& request);
// POST /auth/2fa/disable
http::Response disable(const AppState& state, http::Request& request);
// POST /auth/2fa/regenerate
http::Response regenerate(const AppState& state, http::Request& request);
// GET /auth/2fa/status
http::Response status(const AppState& state, http::Request& request);
// POST /auth/2fa/verify
http::Response verify(const AppState& state, http::Request& request);

}  // namespace tovik::routes::two_factor
