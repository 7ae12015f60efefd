#pragma once

#include "server/app_state.hpp"
#include "server/http/message.hpp"

namespace tovik::routes::messages {

// GET /channels/{channel_id}/messages
http::Response list_messages(const AppState& state, http::Request& request);
// POST /channels/{channel_id}/messages
http::Response send_message(const AppState& state, http::Request& request);
// PATCH /channels/{channel_id}/messages/{message_id}
http::Response edit_message(const AppState& state, http::Request& request);
// DELETE /channels/{channel_id}/messages/{message_id}
http::Response delete_message(const AppState& state, http::Request& request);
// GET /channels/{channel_id}/pins
http::Response list_pinned(const AppState& state, http::Request& request);
// POST /channels/{channel_id}/messages/{message_id}/pin
http::Response pin_message(const AppState& state, http::Request& request);
// DELETE /channels/{channel_id}/messages/{message_id}/pin
http::Response unpin_message(const AppState& state, http::Request& request);

}  // namespace tovik::routes::messages
