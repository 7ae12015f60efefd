#pragma once

#include "server/base/app_state.hpp"
#include "server/http/message.hpp"

namespace tovik::routes::channels {

// GET /servers/{server_id}/channels
http::Response list_channels(const AppState& state, http::Request& request);
// POST /servers/{server_id}/channels
http::Response create_channel(const AppState& state, http::Request& request);
// PUT /servers/{server_id}/channels/reorder
http::Response reorder_channel(const AppState& state, http::Request& request);
// PATCH /channels/{channel_id}
http::Response update_channel(const AppState& state, http::Request& request);
// DELETE /channels/{channel_id}
http::Response delete_channel(const AppState& state, http::Request& request);
// GET /channels/{channel_id}/overrides
http::Response list_channel_overrides(const AppState& state, http::Request& request);
// PUT /channels/{channel_id}/overrides/{role_id}
http::Response set_channel_override(const AppState& state, http::Request& request);
// DELETE /channels/{channel_id}/overrides/{role_id}
http::Response delete_channel_override(const AppState& state, http::Request& request);

}  // namespace tovik::routes::channels
