#pragma once

#include <span>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "server/base/app_state.hpp"
#include "server/http/message.hpp"
#include "server/http/route.hpp"
#include "shared/model/requests.hpp"
#include "shared/json/reader.hpp"
#include "shared/time.hpp"

namespace tovik::db {
class Pool;
}

namespace tovik::routes::servers {

// GET /servers
http::Response list_servers(const AppState& state, const http::Caller& caller, http::Request& request);
// POST /servers
http::Response create_server(const AppState& state, const http::Caller& caller, http::Request& request);
// PUT /servers/reorder
http::Response reorder_servers(const AppState& state, const http::Caller& caller, http::Request& request);
// POST /servers/join
http::Response join_server(const AppState& state, const http::Caller& caller, http::Request& request);
// GET /invites/{code}/preview
http::Response invite_preview(const AppState& state, const http::Caller& caller, http::Request& request);
// GET /invites/{code}/public-preview
http::Response public_invite_preview(const AppState& state, http::Request& request);
// PATCH /servers/{id}
http::Response update_server(const AppState& state, const http::Caller& caller, http::Request& request);
// DELETE /servers/{id}
http::Response delete_server(const AppState& state, const http::Caller& caller, http::Request& request);
// GET /servers/{id}/members
http::Response list_members(const AppState& state, const http::Caller& caller, http::Request& request);
// DELETE /servers/{id}/members/me
http::Response leave_server(const AppState& state, const http::Caller& caller, http::Request& request);
// GET /servers/{id}/invites
http::Response list_invites(const AppState& state, const http::Caller& caller, http::Request& request);
// POST /servers/{id}/invites
http::Response create_invite(const AppState& state, const http::Caller& caller, http::Request& request);
// DELETE /servers/{id}/invites/{invite_id}
http::Response delete_invite(const AppState& state, const http::Caller& caller, http::Request& request);
// PATCH /servers/{id}/members/{user_id}/roles
http::Response update_member_roles(const AppState& state, const http::Caller& caller, http::Request& request);
// DELETE /servers/{id}/members/{user_id}
http::Response kick_member(const AppState& state, const http::Caller& caller, http::Request& request);

// ---- Helpers of these routes ----

// The position a new membership of the user takes: one after his highest, 0 for his first.
// 500 "Database error" when it cannot be read.
std::expected<std::int32_t, http::Response> next_membership_position(db::Pool& pool, std::string_view user_id);

// 8 characters, each uniform over A-Z, a-z and 0-9, from a cryptographically secure source.
// Uniqueness is left to the unique `code` column.
std::string generate_invite_code();

// What both invite previews show of a usable invite's server.
struct InviteServer {
  std::string server_id;
  std::string name;
  std::optional<std::string> icon;
  std::int64_t member_count = 0;
};
// 404 "Invalid invite code", 410 "This invite has expired" (expired before `now`) / "This invite has
// reached its maximum uses", 404 "Server not found", 500 "Database error".
std::expected<InviteServer, http::Response> validated_invite_server(db::Pool& pool, std::string_view code,
                                                                   Timestamp now);

// The rows of this route group.
std::span<const http::Route> routes();

}  // namespace tovik::routes::servers
