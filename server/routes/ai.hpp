#pragma once

#include <span>

#include "server/base/app_state.hpp"
#include "server/http/message.hpp"
#include "server/http/route.hpp"

namespace tovik::routes::ai {

// GET /ai/attested/config
http::Response attested_config(const AppState& state, http::Request& request);
// POST /ai/attested/chat
http::Response attested_chat(const AppState& state, const http::Caller& caller, http::Request& request);

// The rows of this route group.
std::span<const http::Route> routes();

}  // namespace tovik::routes::ai
