#pragma once

// The HTTP side of the gateway: its route row (GET /ws), the answer to a request on it that is no
// WebSocket upgrade, and the origin check the transport applies before it upgrades one.
//
//   if (!gateway::origin_allowed(state, origin)) ...        // refused before the upgrade
//   table.add(gateway::routes());

#include <span>
#include <string_view>

#include "server/base/app_state.hpp"
#include "server/http/message.hpp"
#include "server/http/route.hpp"

namespace tovik::gateway {

// GET /ws when the request is no WebSocket upgrade (a valid upgrade goes to the transport's
// session): the upgrade rejection.
http::Response ws_handler(const AppState& state, http::Request& request);

// An Origin header value is allowed when it is visible ASCII (tab allowed) and equals one of the
// allowed origins byte for byte.
bool origin_allowed(const AppState& state, std::string_view origin);

// The rows of this route group.
std::span<const http::Route> routes();

}  // namespace tovik::gateway
