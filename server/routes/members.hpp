#pragma once

// The members of a server: the list, leaving, kicking and the roles a member holds.
//
//   GET    /servers/{id}/members                   members in order of joining, roles the caller
//                                                  may not see left out
//   DELETE /servers/{id}/members/me                the caller leaves
//   DELETE /servers/{id}/members/{user_id}         a member is kicked
//   PATCH  /servers/{id}/members/{user_id}/roles   the member's whole set of roles replaced
//
// A member who leaves or is kicked loses his role assignments with the membership in one
// transaction, is taken out of the server's voice channels and has his subscriptions repaired.

#include <span>

#include "server/base/app_state.hpp"
#include "server/http/message.hpp"
#include "server/http/route.hpp"

namespace tovik::routes::members {

// GET /servers/{id}/members. 403 "Not a member of this server", the refusals of the role
// visibility check, 500 "Failed to fetch members" / "Database error".
http::Response list_members(const AppState& state, const http::Caller& caller, http::Request& request);
// DELETE /servers/{id}/members/me. 404 "Server not found", 403 "Server owners cannot leave. Delete
// the server instead.", 500 "Failed to leave server".
http::Response leave_server(const AppState& state, const http::Caller& caller, http::Request& request);
// DELETE /servers/{id}/members/{user_id}. Checks in order: KICK_MEMBERS, 404 "Server not found",
// 403 "Cannot kick the server owner", 400 "Cannot kick yourself", 403 "Cannot kick members with
// roles at or above your highest role"; 500 "Failed to kick member". Announces MemberKicked to the
// server and to the member.
http::Response kick_member(const AppState& state, const http::Caller& caller, http::Request& request);
// PATCH /servers/{id}/members/{user_id}/roles. Checks in order: MANAGE_ROLES, 404 "User is not a
// member of this server", 403 "Cannot modify roles of members with roles at or above your highest
// role" (others only), per listed role 400 "Role not found in this server" / 403 "Cannot assign
// roles at or above your highest role" (the default role is skipped); 500 "Failed to update roles" /
// "Failed to assign role". Sends the member his visible channels, announces MemberRoleChanged.
http::Response update_member_roles(const AppState& state, const http::Caller& caller, http::Request& request);

// The rows of this route group.
std::span<const http::Route> routes();

}  // namespace tovik::routes::members
