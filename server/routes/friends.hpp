#pragma once

#include <span>

#include "server/base/app_state.hpp"
#include "server/http/message.hpp"
#include "server/http/route.hpp"

namespace tovik::routes::friends {

// GET /friends
http::Response list_friends(const AppState& state, const http::Caller& caller, http::Request& request);
// GET /friends/pending
http::Response list_pending(const AppState& state, const http::Caller& caller, http::Request& request);
// GET /friends/outgoing
http::Response list_outgoing(const AppState& state, const http::Caller& caller, http::Request& request);
// POST /friends/request
http::Response send_request(const AppState& state, const http::Caller& caller, http::Request& request);
// POST /friends/{user_id}/accept
http::Response accept_request(const AppState& state, const http::Caller& caller, http::Request& request);
// POST /friends/{user_id}/reject
http::Response reject_request(const AppState& state, const http::Caller& caller, http::Request& request);
// DELETE /friends/{user_id}
http::Response remove_friend(const AppState& state, const http::Caller& caller, http::Request& request);

// The rows of this route group.
std::span<const http::Route> routes();

}  // namespace tovik::routes::friends
