#pragma once

// Message changes sent as WebSocket frames: send, edit, delete and react. They share their storage,
// record and broadcast steps with the HTTP message routes. A success reaches the channel's
// subscribers only; a failure goes back as an "error" message to every live connection of the sender.
// They block on the database: run them on the blocking pool.

#include <optional>
#include <string_view>

#include "server/base/app_state.hpp"

namespace tovik::gateway {

// "send_message" {"channel_id", "content", "nonce", "reply_to_id"?}
void handle_send_message(const AppState& state, std::string_view sender_id, std::string_view channel_id,
                         std::string_view content, std::string_view nonce,
                         std::optional<std::string_view> reply_to_id);

// "edit_message" {"message_id", "content", "nonce"}
void handle_edit_message(const AppState& state, std::string_view sender_id, std::string_view message_id,
                         std::string_view content, std::string_view nonce);

// "delete_message" {"message_id"}
void handle_delete_message(const AppState& state, std::string_view sender_id, std::string_view message_id);

// "add_reaction" (add = true) and "remove_reaction" (add = false) {"message_id", "emoji"}
void handle_reaction(const AppState& state, std::string_view sender_id, std::string_view message_id,
                     std::string_view emoji, bool add);

}  // namespace tovik::gateway
