#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "server/base/app_state.hpp"
#include "server/http/message.hpp"
#include "shared/json/reader.hpp"

namespace tovik::routes::read_markers {

// GET /read-markers
http::Response get_my_read_markers(const AppState& state, http::Request& request);
// PUT /read-markers
http::Response update_my_read_marker(const AppState& state, http::Request& request);

// Also read from the array form [channel_id, sequence].
struct UpdateReadMarkerRequest {
  std::string channel_id;
  std::int64_t sequence = 0;
};

}  // namespace tovik::routes::read_markers

namespace tovik::json {
template <>
std::expected<routes::read_markers::UpdateReadMarkerRequest, ReadError>
from_json<routes::read_markers::UpdateReadMarkerRequest>(std::string_view text);
}  // namespace tovik::json
