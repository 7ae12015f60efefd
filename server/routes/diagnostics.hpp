#pragma once

#include <span>

#include <cstddef>

#include "server/base/app_state.hpp"
#include "server/http/message.hpp"
#include "server/http/route.hpp"

namespace tovik::routes::diagnostics {

// Largest compact payload stored for one report.
inline constexpr std::size_t max_payload_bytes = 4096;

// POST /diagnostics/stream-session
http::Response post_stream_session(const AppState& state, const http::Caller& caller, http::Request& request);

// The rows of this route group.
std::span<const http::Route> routes();

}  // namespace tovik::routes::diagnostics
