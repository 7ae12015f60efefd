#pragma once

#include "server/app_state.hpp"
#include "server/http/message.hpp"

namespace tovik::routes::diagnostics {

// POST /diagnostics/stream-session
http::Response post_stream_session(const AppState& state, http::Request& request);

}  // namespace tovik::routes::diagnostics
