#pragma once

#include <cstddef>

#include "server/base/app_state.hpp"
#include "server/http/message.hpp"

namespace tovik::routes::diagnostics {

// Largest compact payload stored for one report.
inline constexpr std::size_t max_payload_bytes = 4096;

// POST /diagnostics/stream-session
http::Response post_stream_session(const AppState& state, http::Request& request);

}  // namespace tovik::routes::diagnostics
