#pragma once

#include "server/base/app_state.hpp"
#include "server/http/message.hpp"

namespace tovik::routes::ai {

// GET /ai/attested/config
http::Response attested_config(const AppState& state, http::Request& request);
// POST /ai/attested/chat
http::Response attested_chat(const AppState& state, http::Request& request);

}  // namespace tovik::routes::ai
