#pragma once

#include <span>

#include "server/base/app_state.hpp"
#include "server/http/message.hpp"
#include "server/http/route.hpp"

namespace tovik::routes::stream_presence {

// POST /stream-presence
http::Response create(const AppState& state, const http::Caller& caller, http::Request& request);
// DELETE /stream-presence
http::Response remove(const AppState& state, const http::Caller& caller, http::Request& request);

// The rows of this route group.
std::span<const http::Route> routes();

}  // namespace tovik::routes::stream_presence
