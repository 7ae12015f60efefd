#pragma once

#include <string_view>

#include "server/app_state.hpp"
#include "server/http/message.hpp"

namespace tovik::ws::handler {

// GET /ws when the request is no WebSocket upgrade (a valid upgrade goes to the transport's
// session): the upgrade rejection.
http::Response ws_handler(const AppState& state, http::Request& request);

// An Origin header value is allowed when it is visible ASCII (tab allowed) and equals one of the
// allowed origins byte for byte.
bool origin_allowed(const AppState& state, std::string_view origin);

}  // namespace tovik::ws::handler
