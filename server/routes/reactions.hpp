#pragma once

#include "server/app_state.hpp"
#include "server/http/message.hpp"

namespace tovik::routes::reactions {

// PUT /channels/{channel_id}/messages/{message_id}/reactions/{emoji}
http::Response toggle_reaction(const AppState& state, http::Request& request);

}  // namespace tovik::routes::reactions
