#pragma once

#include "server/base/app_state.hpp"
#include "server/http/message.hpp"

namespace tovik::routes::friends {

// GET /friends
http::Response list_friends(const AppState& state, http::Request& request);
// GET /friends/pending
http::Response list_pending(const AppState& state, http::Request& request);
// GET /friends/outgoing
http::Response list_outgoing(const AppState& state, http::Request& request);
// POST /friends/request
http::Response send_request(const AppState& state, http::Request& request);
// POST /friends/{user_id}/accept
http::Response accept_request(const AppState& state, http::Request& request);
// POST /friends/{user_id}/reject
http::Response reject_request(const AppState& state, http::Request& request);
// DELETE /friends/{user_id}
http::Response remove_friend(const AppState& state, http::Request& request);

}  // namespace tovik::routes::friends
