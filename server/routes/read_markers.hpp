#pragma once

#include "server/app_state.hpp"
#include "server/http/message.hpp"

namespace tovik::routes::read_markers {

// GET /read-markers
http::Response get_my_read_markers(const AppState& state, http::Request& request);
// PUT /read-markers
http::Response update_my_read_marker(const AppState& state, http::Request& request);

}  // namespace tovik::routes::read_markers
