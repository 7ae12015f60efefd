/*
 * Looks up a user's standing in a server and turns each obstacle into the HTTP answer a handler
 * can return unchanged. A missing server becomes a 404, a missing membership a 403, and refusals
 * of the permission layer go through http::refusal_response; only member_role_ids hands back the
 * bare database error. The queries here only read, and each result holds for the moment of its
 * query, so handlers run these checks before they change anything.
 */
#include "server/routes/member_access.hpp"

#include "server/base/log.hpp"
#include "server/http/refusal.hpp"

#include <cstdio>

namespace tovik::routes::member_access {

std::expected<std::string, http::Response> server_owner(db::Pool& pool, std::string_view server_id) {
  auto owner = pool.query_optional<std::string>("SELECT owner_id FROM servers WHERE id = ?", server_id);
  // The outer layer fails when the query itself failed; the inner one is empty when no server has
  // this id. They must be tested in this order before the double dereference below.
  if (!owner) return std::unexpected(http::database_error(owner.error().message));
  if (!*owner) return std::unexpected(http::json_error(404, "Server not found"));
  return std::move(**owner);
}

std::expected<std::int32_t, http::Response> next_membership_position(db::Pool& pool, std::string_view user_id) {
  // MAX over no rows still yields one row, holding NULL. The optional inside therefore tells a
  // user without memberships from one whose highest position is 0.
  auto highest = pool.query_one<std::optional<std::int64_t>>("SELECT MAX(position) FROM memberships WHERE user_id = ?",
                                                             user_id);
  if (!highest) return std::unexpected(http::database_error(highest.error().message));
  // A highest position of 4 gives 5. Gaps are not filled: positions 0, 1 and 4 also give 5.
  return *highest ? static_cast<std::int32_t>(**highest + 1) : 0;
}

std::expected<bool, http::Response> is_member(db::Pool& pool, std::string_view user_id, std::string_view server_id) {
  auto count = pool.query_one<std::int64_t>("SELECT COUNT(*) FROM memberships WHERE user_id = ? AND server_id = ?",
                                            user_id, server_id);
  if (!count) return std::unexpected(http::database_error(count.error().message));
  return *count > 0;
}

std::expected<void, http::Response> require_member(db::Pool& pool, std::string_view user_id,
                                                   std::string_view server_id) {
  auto member = is_member(pool, user_id, server_id);
  if (!member) return std::unexpected(std::move(member.error()));
  if (!*member) return std::unexpected(http::json_error(403, "Not a member of this server"));
  return {};
}

// The error stays a database error so that the caller picks the text of the answer; list_members
// turns it into "Failed to fetch members".
db::Result<std::unordered_set<std::string>> member_role_ids(db::Pool& pool, std::string_view user_id,
                                                            std::string_view server_id) {
  auto rows = pool.query_all<std::string>("SELECT role_id FROM member_roles WHERE user_id = ? AND server_id = ?",
                                          user_id, server_id);
  if (!rows) return std::unexpected(std::move(rows.error()));
  return std::unordered_set<std::string>(rows->begin(), rows->end());
}

std::expected<std::unordered_set<std::string>, http::Response> roles_hidden_from(db::Pool& pool,
                                                                                 std::string_view user_id,
                                                                                 std::string_view server_id) {
  auto held = db::get_permissions(pool, user_id, server_id);
  if (!held) return std::unexpected(http::refusal_response(held.error()));
  // The empty set means that nothing is hidden, and a holder of MANAGE_ROLES gets it without the
  // second lookup.
  if (db::holds_any(held->permissions, db::MANAGE_ROLES)) return std::unordered_set<std::string>{};
  auto hidden = db::get_hidden_role_ids_for_user(pool, user_id, server_id);
  if (!hidden) return std::unexpected(http::refusal_response(hidden.error()));
  return std::move(*hidden);
}

std::expected<db::ServerPermissions, http::Response> permissions_requiring(db::Pool& pool, std::string_view user_id,
                                                                           std::string_view server_id,
                                                                           db::Permissions mask) {
  if (auto allowed = db::require_permission(pool, user_id, server_id, mask); !allowed) {
    return std::unexpected(http::refusal_response(allowed.error()));
  }
  auto held = db::get_permissions(pool, user_id, server_id);
  if (!held) return std::unexpected(http::refusal_response(held.error()));
  return *held;
}

}  // namespace tovik::routes::member_access
