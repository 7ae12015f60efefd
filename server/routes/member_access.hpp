#pragma once

// A member's standing in a server as the server, member, invite, channel and role routes read it:
// the server's owner, membership and the place of a new one, assigned and hidden roles, permissions
// past a check, and the database-error answer they share.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <unordered_set>

#include "server/db/permissions.hpp"
#include "server/db/pool.hpp"
#include "server/http/message.hpp"

namespace tovik::routes::member_access {

// The id of the server's owner; 404 "Server not found", 500 "Database error".
std::expected<std::string, http::Response> server_owner(db::Pool& pool, std::string_view server_id);

// The position a new membership of the user takes: one after his highest, 0 for his first.
// 500 "Database error" when it cannot be read.
std::expected<std::int32_t, http::Response> next_membership_position(db::Pool& pool, std::string_view user_id);

// Whether the user has a membership in the server; 500 "Database error" when it cannot be read.
std::expected<bool, http::Response> is_member(db::Pool& pool, std::string_view user_id, std::string_view server_id);
// Passes for a member; 403 "Not a member of this server", or is_member's 500.
std::expected<void, http::Response> require_member(db::Pool& pool, std::string_view user_id,
                                                   std::string_view server_id);

// Ids of the roles assigned to the member.
db::Result<std::unordered_set<std::string>> member_role_ids(db::Pool& pool, std::string_view user_id,
                                                            std::string_view server_id);

// Roles the lists of the server hide from the member: none when he holds MANAGE_ROLES, else those of
// db::get_hidden_role_ids_for_user. Refusals are those of db::get_permissions and that call.
std::expected<std::unordered_set<std::string>, http::Response> roles_hidden_from(db::Pool& pool,
                                                                                 std::string_view user_id,
                                                                                 std::string_view server_id);

// The member's server-level permissions once db::require_permission has passed for `mask`; the
// refusals of both calls, in that order.
std::expected<db::ServerPermissions, http::Response> permissions_requiring(db::Pool& pool, std::string_view user_id,
                                                                           std::string_view server_id,
                                                                           db::Permissions mask);

}  // namespace tovik::routes::member_access
