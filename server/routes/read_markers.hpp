#pragma once

#include <span>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "server/base/app_state.hpp"
#include "server/http/message.hpp"
#include "server/http/route.hpp"
#include "shared/json/reader.hpp"

namespace tovik::routes::read_markers {

// GET /read-markers
http::Response get_my_read_markers(const AppState& state, const http::Caller& caller, http::Request& request);
// PUT /read-markers
http::Response update_my_read_marker(const AppState& state, const http::Caller& caller, http::Request& request);

// The rows of this route group.
std::span<const http::Route> routes();

}  // namespace tovik::routes::read_markers
