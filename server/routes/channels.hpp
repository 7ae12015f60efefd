#pragma once

#include <span>

#include "server/base/app_state.hpp"
#include "server/http/message.hpp"
#include "server/http/route.hpp"

namespace tovik::routes::channels {

// GET /servers/{server_id}/channels
http::Response list_channels(const AppState& state, const http::Caller& caller, http::Request& request);
// POST /servers/{server_id}/channels
http::Response create_channel(const AppState& state, const http::Caller& caller, http::Request& request);
// PUT /servers/{server_id}/channels/reorder
http::Response reorder_channel(const AppState& state, const http::Caller& caller, http::Request& request);
// PATCH /channels/{channel_id}
http::Response update_channel(const AppState& state, const http::Caller& caller, http::Request& request);
// DELETE /channels/{channel_id}
http::Response delete_channel(const AppState& state, const http::Caller& caller, http::Request& request);
// GET /channels/{channel_id}/overrides
http::Response list_channel_overrides(const AppState& state, const http::Caller& caller, http::Request& request);
// PUT /channels/{channel_id}/overrides/{role_id}
http::Response set_channel_override(const AppState& state, const http::Caller& caller, http::Request& request);
// DELETE /channels/{channel_id}/overrides/{role_id}
http::Response delete_channel_override(const AppState& state, const http::Caller& caller, http::Request& request);

// The rows of this route group.
std::span<const http::Route> routes();

}  // namespace tovik::routes::channels
