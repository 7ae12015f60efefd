#pragma once

// Invites to a server: made, listed and deleted by its managers, previewed and used by anyone who
// has the code.
//
//   GET    /servers/{id}/invites                the server's invites, newest first, with creators
//   POST   /servers/{id}/invites                a new code, optionally expiring or limited in uses
//   DELETE /servers/{id}/invites/{invite_id}
//   GET    /invites/{code}/preview              the server behind a usable code, for a signed-in
//                                               user (with whether he is a member already)
//   GET    /invites/{code}/public-preview       the same without sign-in: name, icon, member count
//   POST   /servers/join                        becomes a member through a code
//
// A code is usable until its expiry (compared with the shared clock) and until its uses reach its
// limit; a join counts one use, and a join whose use cannot be counted is undone.

#include <span>
#include <string>

#include "server/base/app_state.hpp"
#include "server/http/message.hpp"
#include "server/http/route.hpp"

namespace tovik::routes::invites {

// GET /servers/{id}/invites. The refusals of the permission engine, 403 "Missing permission"
// without CREATE_INVITE or MANAGE_SERVER, 500 "Database error".
http::Response list_invites(const AppState& state, const http::Caller& caller, http::Request& request);
// POST /servers/{id}/invites. The refusals of the permission engine, 403 "Missing permission",
// 400 "expires_after_seconds must be between 1 and 31536000" / "max_uses must be at least 1";
// 500 "Failed to create invite".
http::Response create_invite(const AppState& state, const http::Caller& caller, http::Request& request);
// DELETE /servers/{id}/invites/{invite_id}. 404 "Invite not found", the refusals of the permission
// engine, 403 "Missing permission" unless the caller manages the server or made the invite and may
// still create invites; 500 "Failed to delete invite".
http::Response delete_invite(const AppState& state, const http::Caller& caller, http::Request& request);
// GET /invites/{code}/preview. 404 "Invalid invite code", 410 "This invite has expired" / "This
// invite has reached its maximum uses", 404 "Server not found", 500 "Database error".
http::Response invite_preview(const AppState& state, const http::Caller& caller, http::Request& request);
// GET /invites/{code}/public-preview. The refusals of invite_preview.
http::Response public_invite_preview(const AppState& state, http::Request& request);
// POST /servers/join. The code's refusals as for invite_preview; 500 "Failed to join server"; 410
// "This invite has reached its maximum uses" when the last use went to someone else meanwhile.
// A member already gets the server with already_member set and no use is counted.
http::Response join_server(const AppState& state, const http::Caller& caller, http::Request& request);

// 8 characters, each uniform over A-Z, a-z and 0-9, from a cryptographically secure source.
// Uniqueness is left to the unique `code` column.
std::string generate_invite_code();

// The rows of this route group.
std::span<const http::Route> routes();

}  // namespace tovik::routes::invites
