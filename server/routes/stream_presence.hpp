#pragma once

#include "server/base/app_state.hpp"
#include "server/http/message.hpp"

namespace tovik::routes::stream_presence {

// POST /stream-presence
http::Response create(const AppState& state, http::Request& request);
// DELETE /stream-presence
http::Response remove(const AppState& state, http::Request& request);

}  // namespace tovik::routes::stream_presence
