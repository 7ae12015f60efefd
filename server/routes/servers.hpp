#pragma once

// The servers themselves: the caller's list and its order, creation, settings and deletion. The
// members, invites and rail layout of a server have their own route groups beside this one.
//
//   GET    /servers           the caller's servers in rail order
//   POST   /servers           a new server with its general and AFK channels, default role, the
//                             owner's membership and a first invite, in one transaction
//   PUT    /servers/reorder   moves one server of the caller's rail
//   PATCH  /servers/{id}      settings; every field is checked before anything is written
//   DELETE /servers/{id}      the server with everything in it; stored files go after the commit

#include <span>

#include "server/base/app_state.hpp"
#include "server/http/message.hpp"
#include "server/http/route.hpp"

namespace tovik::routes::servers {

// GET /servers
http::Response list_servers(const AppState& state, const http::Caller& caller, http::Request& request);
// POST /servers
http::Response create_server(const AppState& state, const http::Caller& caller, http::Request& request);
// PUT /servers/reorder
http::Response reorder_servers(const AppState& state, const http::Caller& caller, http::Request& request);
// PATCH /servers/{id}
http::Response update_server(const AppState& state, const http::Caller& caller, http::Request& request);
// DELETE /servers/{id}
http::Response delete_server(const AppState& state, const http::Caller& caller, http::Request& request);

// The rows of this route group.
std::span<const http::Route> routes();

}  // namespace tovik::routes::servers
