#pragma once

#include "server/app_state.hpp"
#include "server/http/message.hpp"

namespace tovik::routes::servers {

// GET /servers
http::Response list_servers(const AppState& state, http::Request& request);
// POST /servers
http::Response create_server(const AppState& state, http::Request& request);
// PUT /servers/reorder
http::Response reorder_servers(const AppState& state, http::Request& request);
// GET /servers/layout
http::Response get_layout(const AppState& state, http::Request& request);
// PUT /servers/layout
http::Response put_layout(const AppState& state, http::Request& request);
// POST /servers/join
http::Response join_server(const AppState& state, http::Request& request);
// GET /invites/{code}/preview
http::Response invite_preview(const AppState& state, http::Request& request);
// GET /invites/{code}/public-preview
http::Response public_invite_preview(const AppState& state, http::Request& request);
// PATCH /servers/{id}
http::Response update_server(const AppState& state, http::Request& request);
// DELETE /servers/{id}
http::Response delete_server(const AppState& state, http::Request& request);
// GET /servers/{id}/members
http::Response list_members(const AppState& state, http::Request& request);
// DELETE /servers/{id}/members/me
http::Response leave_server(const AppState& state, http::Request& request);
// GET /servers/{id}/invites
http::Response list_invites(const AppState& state, http::Request& request);
// POST /servers/{id}/invites
http::Response create_invite(const AppState& state, http::Request& request);
// DELETE /servers/{id}/invites/{invite_id}
http::Response delete_invite(const AppState& state, http::Request& request);
// PATCH /servers/{id}/members/{user_id}/roles
http::Response update_member_roles(const AppState& state, http::Request& request);
// DELETE /servers/{id}/members/{user_id}
http::Response kick_member(const AppState& state, http::Request& request);

}  // namespace tovik::routes::servers
