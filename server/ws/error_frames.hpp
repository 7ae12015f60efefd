#pragma once

// The gateway's "error" frame, {"message": text}: what a refused client message, a refused voice
// join or a delayed membership sync tells the user. Built here only.
//
//   ws::send_error(state, user_id, "Rate limited");                 // every live connection of his
//   ws::send_error(connection.sender, "Not authorized for this call");  // that one connection

#include <string_view>

#include "server/base/app_state.hpp"
#include "server/ws/broker.hpp"

namespace tovik::ws {

// To every live connection of the user, through his lane like any other frame.
void send_error(const AppState& state, std::string_view user_id, std::string_view text);
// To that connection only.
void send_error(const WsSender& connection, std::string_view text);

}  // namespace tovik::ws
