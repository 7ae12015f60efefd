#pragma once

#include "server/app_state.hpp"
#include "server/http/message.hpp"

namespace tovik::routes::polls {

// POST /channels/{channel_id}/poll
http::Response create_poll(const AppState& state, http::Request& request);
// POST /polls/{message_id}/vote
http::Response vote(const AppState& state, http::Request& request);
// POST /polls/{message_id}/close
http::Response close_poll(const AppState& state, http::Request& request);

}  // namespace tovik::routes::polls
