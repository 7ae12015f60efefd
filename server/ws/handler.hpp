#pragma once

#include "server/app_state.hpp"
#include "server/http/message.hpp"

namespace tovik::ws::handler {

// GET /ws
http::Response ws_handler(const AppState& state, http::Request& request);

}  // namespace tovik::ws::handler
