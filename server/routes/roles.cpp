/*
 * Serves a server's roles over HTTP: listing, creating, editing, deleting and reordering, with a
 * role's position as the rank that decides who may touch it. The changing handlers share one path:
 * look up what the caller holds, refuse or skip what reaches his own rank, write in one immediate
 * transaction, and after the commit resync connected members before broadcasting the result. The
 * default role is left out of position rewrites and can be neither renamed nor deleted. Both
 * position rewrites park rows in a far range first, so that two roles never meet on one position
 * along the way.
 */
#include "server/routes/roles.hpp"

#include <fmt/format.h>

#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "server/auth/middleware.hpp"
#include "server/base/log.hpp"
#include "server/db/rows.hpp"
#include "server/db/permissions.hpp"
#include "server/db/pool.hpp"
#include "server/http/extract.hpp"
#include "server/http/refusal.hpp"
#include "server/routes/member_access.hpp"
#include "server/base/validation.hpp"
#include "server/ws/broker.hpp"
#include "server/ws/subscriptions.hpp"
#include "server/ws/visibility_sync.hpp"
#include "shared/ids.hpp"
#include "shared/model/requests.hpp"
#include "shared/model/servers.hpp"
#include "shared/model/ws_server.hpp"
#include "shared/time.hpp"

namespace tovik::routes::roles {

namespace {

using db::AccessError;

// The order is a contract: RoleRow, the type lists of both full-role queries and the bindings in
// role_from_row take the columns by place, not by name. A column added or moved here must be added
// or moved in all of them.
constexpr std::string_view kRoleColumns =
    "id, server_id, name, color, permissions, position, is_default, hoist, created_at";

using RoleRow = std::tuple<std::string, std::string, std::string, std::optional<std::string>, std::int64_t,
                           std::int64_t, bool, bool, std::string>;

// Takes the row by value so that its texts can be moved into the model. The model is filled by
// place, so the arguments must follow the field order of model::Role. The position arrives as 64
// bits and is narrowed to 32.
model::Role role_from_row(RoleRow row) {
  auto& [id, server_id, name, color, permissions, position, is_default, hoist, created_at] = row;
  return model::Role{std::move(id),      std::move(server_id),
                     std::move(name),    std::move(color),
                     permissions,        static_cast<std::int32_t>(position),
                     is_default,         hoist,
                     db::parse_dt(created_at)};
}

// After a committed role change: connected members' subscriptions and visible channels follow it.
void resync_connected_members(const AppState& state, std::string_view server_id) {
  ws::reconcile_connected_server_members(state, server_id);
  ws::sync_connected_server_members(state, server_id);
}

// A requested permission set must be a valid one that the acting member holds entirely.
std::optional<http::Response> check_grant(db::Permissions requested, db::Permissions held) {
  // Validity comes first: an invalid set answers 400 whoever asks, and only a valid one is
  // compared with what the caller holds. An empty result means the grant may go ahead.
  if (!db::is_valid_permission_set(requested)) return http::json_error(400, "Invalid permission bits");
  if (!db::is_subset_of(requested, held)) {
    return http::json_error(403, "Cannot grant permissions you don't have");
  }
  return std::nullopt;
}

// Three outcomes: an error holds a ready response for a failed query, an empty optional means no
// such role, which update_role turns into a 404, and otherwise the role itself.
std::expected<std::optional<model::Role>, http::Response> find_role(db::Pool& pool,
                                                                    std::string_view role_id) {
  auto row = pool.query_optional<std::string, std::string, std::string, std::optional<std::string>,
                                 std::int64_t, std::int64_t, bool, bool, std::string>(
      fmt::format("SELECT {} FROM roles WHERE id = ?", kRoleColumns), role_id);
  if (!row) return std::unexpected(http::database_error(row.error().message));
  if (!*row) return std::optional<model::Role>{};
  return role_from_row(std::move(**row));
}

// Highest position first. It hands back the database error instead of a response because its
// callers treat failure differently: list_roles answers with an error, while reorder_roles logs it
// and still reports success.
db::Result<std::vector<model::Role>> server_roles_by_position(db::Pool& pool, std::string_view server_id) {
  auto rows = pool.query_all<std::string, std::string, std::string, std::optional<std::string>,
                             std::int64_t, std::int64_t, bool, bool, std::string>(
      fmt::format("SELECT {} FROM roles WHERE server_id = ? ORDER BY position DESC", kRoleColumns),
      server_id);
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<model::Role> roles;
  roles.reserve(rows->size());
  for (auto& row : *rows) roles.push_back(role_from_row(std::move(row)));
  return roles;
}

// Position of a role created by the acting member: the owner puts it on top; anybody else directly
// below his own highest role, which moves up by one together with everything above it. The move
// goes through a far range because the position index is checked row by row.
std::expected<std::int32_t, http::Response> make_room_for_new_role(db::Connection& conn,
                                                                   std::string_view server_id,
                                                                   std::int32_t highest_position) {
  // The owner's new role needs no shifting. With positions 0, 1 and 2 in the server it gets 3; a
  // server without any role rows yields NULL from MAX, and the role gets 1.
  if (highest_position == db::OWNER_POSITION) {
    auto top = conn.query_one<std::optional<std::int64_t>>("SELECT MAX(position) FROM roles WHERE server_id = ?",
                                                           server_id);
    if (!top) return std::unexpected(http::database_error(top.error().message));
    return *top ? static_cast<std::int32_t>(**top + 1) : 1;
  }
  // Worked example with highest position 3 and roles at 1, 2, 3 and 4: this step moves 3 and 4 to
  // 100003 and 100004, and the next one subtracts 99999, which leaves them at 4 and 5. A direct
  // "position + 1" could put 3 onto 4 before 4 has moved. Both steps must share the caller's
  // transaction, or others could see the parked values.
  auto lifted = conn.execute(
      "UPDATE roles SET position = position + 100000 WHERE server_id = ? AND is_default = 0 AND position >= ?",
      server_id, highest_position);
  if (!lifted) return std::unexpected(http::failure("Failed to create role", lifted.error().message));
  auto lowered = conn.execute(
      "UPDATE roles SET position = position - 99999 WHERE server_id = ? AND is_default = 0 AND position >= ?",
      server_id, static_cast<std::int64_t>(highest_position) + 100000);
  if (!lowered) return std::unexpected(http::failure("Failed to create role", lowered.error().message));
  // The slot that the acting member's highest role has just left is now free, so the new role ends
  // up directly below that role.
  return highest_position;
}

// One non-default role as read inside the reorder transaction. The default role must not get in
// here, since write_role_positions numbers whatever ends up in the order.
struct PlacedRole {
  std::string id;
  std::int64_t position = 0;
};

// The new order of a reordering: roles the actor may not move keep their places on top, then the
// requested roles in the requested order, then the rest in their current order.
std::vector<std::string> reordered_role_ids(const std::vector<PlacedRole>& current,
                                            const std::vector<std::string>& requested,
                                            std::int32_t highest_position) {
  // Built from the server's current roles, so a requested id that is unknown, deleted meanwhile or
  // from another server is not found here and gets dropped below.
  std::unordered_map<std::string, std::int64_t> position_of;
  for (const auto& role : current) position_of.emplace(role.id, role.position);
  const auto movable = [&](std::int64_t position) {
    return highest_position == db::OWNER_POSITION || position < highest_position;
  };

  // Trace with current D4, C3, B2, A1, highest position 3 and request A, D, X: D and C may not be
  // moved and go first, then A is placed, D is skipped as already placed, X is unknown, and B
  // follows as the rest. The order D, C, A, B becomes positions 4, 3, 2, 1.
  std::vector<std::string> order;
  std::unordered_set<std::string> placed;
  // The first placement of an id wins. This absorbs duplicates in the request and lets the last
  // loop run over all current roles without adding one twice.
  const auto place = [&](const std::string& id) {
    if (placed.insert(id).second) order.push_back(id);
  };
  for (const auto& role : current) {
    if (!movable(role.position)) place(role.id);
  }
  for (const auto& id : requested) {
    const auto found = position_of.find(id);
    if (found != position_of.end() && movable(found->second)) place(id);
  }
  // Makes the result a complete permutation of the current roles. A role left out would stay in
  // the negative range that write_role_positions parks it in.
  for (const auto& role : current) place(role.id);
  return order;
}

// Writes positions N..1 in order. Every role first goes to a negative range far below any real
// position, so no statement ever leaves two roles on one position.
db::Result<void> write_role_positions(db::Connection& conn, std::string_view server_id,
                                      const std::vector<std::string>& order) {
  // Position 3 becomes -1000000000003. The default role is not touched and keeps its position.
  auto parked = conn.execute(
      "UPDATE roles SET position = -position - 1000000000000 WHERE server_id = ? AND is_default = 0",
      server_id);
  if (!parked) return std::unexpected(std::move(parked.error()));
  const auto count = static_cast<std::int64_t>(order.size());
  // The first id gets the highest number: with four roles, index 0 is written as 4 and index 3 as
  // 1. Gaps left by earlier deletions close here, because numbering follows the count and not the
  // old positions.
  for (std::int64_t i = 0; i < count; ++i) {
    auto written = conn.execute("UPDATE roles SET position = ? WHERE id = ? AND server_id = ?", count - i,
                                order[static_cast<std::size_t>(i)], server_id);
    if (!written) return std::unexpected(std::move(written.error()));
  }
  return {};
}

}  // namespace

// Needs membership, not a permission. Some roles may be hidden from the caller, so his own role
// ids and the hidden set are fetched first and the full list is then filtered in memory, which
// keeps the order by position.
http::Response list_roles(const AppState& state, const http::Caller& caller, http::Request& request) {
  const std::string& server_id = http::server_param(request);
  db::Pool& pool = *state.db;

  if (auto member = member_access::require_member(pool, caller.user_id, server_id); !member)
    return std::move(member.error());

  auto hidden = member_access::roles_hidden_from(pool, caller.user_id, server_id);
  if (!hidden) return std::move(hidden.error());
  auto own = member_access::member_role_ids(pool, caller.user_id, server_id);
  if (!own) return http::database_error(own.error().message);

  auto roles = server_roles_by_position(pool, server_id);
  if (!roles) return http::database_error(roles.error().message);
  std::vector<model::Role> shown;
  for (auto& role : *roles) {
    // The default role skips the visibility test and is shown to each member.
    if (role.is_default || db::is_role_shown(*hidden, *own, role.id)) shown.push_back(std::move(role));
  }
  return http::json_response(200, shown);
}

// Permission, name, color and grant are checked before the transaction opens, so a refused request
// writes nothing. Room is made and the row inserted in one transaction: if the insert fails, the
// shift of the other roles is not committed either.
http::Response create_role(const AppState& state, const http::Caller& caller, http::Request& request) {
  const std::string& server_id = http::server_param(request);
  auto body = http::read_json_body<model::CreateRoleRequest>(request);
  if (!body) return std::move(body.error());
  db::Pool& pool = *state.db;

  if (auto allowed = db::require_permission(pool, caller.user_id, server_id, db::MANAGE_ROLES); !allowed) {
    return http::refusal_response(allowed.error());
  }
  if (auto valid = validation::validate_name(body->name, "Role name"); !valid) return http::refusal_response(valid.error());
  if (auto valid = validation::validate_color(body->color); !valid) return http::refusal_response(valid.error());
  auto held = db::get_permissions(pool, caller.user_id, server_id);
  if (!held) return http::refusal_response(held.error());
  // A request without permissions creates a role that grants none. Zero still passes through
  // check_grant like any other set.
  const db::Permissions permissions = body->permissions.value_or(0);
  if (auto refused = check_grant(permissions, held->permissions)) return std::move(*refused);

  // A member whose highest position is 0 has no role below which a new one could go:
  // make_room_for_new_role would hand out 0, the place create_server gives the default role.
  if (held->highest_position != db::OWNER_POSITION && held->highest_position < 1) {
    return http::json_error(403, "Cannot create roles at or above your highest role");
  }
  const std::string role_id = new_id();
  // One instant serves both the stored row and the returned model, so the two cannot differ by the
  // time the insert took.
  const Timestamp created_at = state.clock.wall();

  auto tx = db::begin_immediate(pool);
  if (!tx) return http::failure("Failed to start role creation", tx.error().message);
  auto position = make_room_for_new_role(tx->conn(), server_id, held->highest_position);
  if (!position) return std::move(position.error());
  auto inserted = tx->conn().execute(
      "INSERT INTO roles (id, server_id, name, color, permissions, position, is_default, created_at) "
      "VALUES (?, ?, ?, ?, ?, ?, 0, ?)",
      role_id, server_id, body->name, body->color, permissions, *position,
      format_stored_timestamp(created_at));
  if (!inserted) return http::failure("Failed to create role", inserted.error().message);
  if (auto done = tx->commit(); !done) return http::failure("Failed to commit role creation", done.error().message);

  // Built from the values just written instead of being read back. The insert names no hoist
  // column, so the false given here must agree with that column's default.
  model::Role role{role_id, server_id, body->name, body->color, permissions, *position, false, false, created_at};
  resync_connected_members(state, server_id);
  state.broker->broadcast_to_server(server_id, model::WsServerMessage{model::ws_server::RoleCreated{server_id, role}});
  return http::json_response(201, role);
}

// The path names just the role, so the role is loaded first and tells which server's permissions
// apply. Fields absent from the body stay as they are. The loaded copy is changed along with each
// update, so the broadcast and the answer carry the final state without a second read.
http::Response update_role(const AppState& state, const http::Caller& caller, http::Request& request) {
  const std::string& role_id = request.param("role_id");
  auto body = http::read_json_body<model::UpdateRoleRequest>(request);
  if (!body) return std::move(body.error());
  db::Pool& pool = *state.db;

  auto found = find_role(pool, role_id);
  if (!found) return std::move(found.error());
  if (!*found) return http::json_error(404, "Role not found");
  model::Role role = std::move(**found);

  auto held = member_access::permissions_requiring(pool, caller.user_id, role.server_id, db::MANAGE_ROLES);
  if (!held) return std::move(held.error());
  // Rank is checked in addition to MANAGE_ROLES: holding the permission alone does not let a
  // member edit a role at or above his own highest one.
  if (!db::outranks(held->highest_position, role.position)) {
    return http::json_error(403, "Cannot edit roles at or above your highest role");
  }
  if (body->permissions) {
    // Compared with what the caller holds, not with what the role had before, so the full new set
    // must be within his own permissions.
    if (auto refused = check_grant(*body->permissions, held->permissions)) return std::move(*refused);
  }
  if (body->name) {
    if (auto valid = validation::validate_name(*body->name, "Role name"); !valid) return http::refusal_response(valid.error());
  }
  if (body->color.has_value()) {
    if (auto valid = validation::validate_color(body->color.value()); !valid) return http::refusal_response(valid.error());
  }

  auto tx = db::begin_immediate(pool);
  if (!tx) return http::failure("Failed to start transaction", tx.error().message);
  // A name sent for the default role is still validated above, but then ignored without an error;
  // the other fields of the same request take effect.
  if (body->name && !role.is_default) {
    if (auto done = tx->conn().execute("UPDATE roles SET name = ? WHERE id = ?", *body->name, role_id); !done)
      return http::failure("Failed to update role", done.error().message);
    role.name = *body->name;
  }
  // given() also covers an explicit null, which clears the color; the check above uses has_value()
  // because a null has no text to validate.
  if (body->color.given()) {
    if (auto done = tx->conn().execute("UPDATE roles SET color = ? WHERE id = ?", body->color.new_value(), role_id);
        !done) {
      return http::failure("Failed to update role", done.error().message);
    }
    role.color = body->color.new_value();
  }
  if (body->permissions) {
    if (auto done = tx->conn().execute("UPDATE roles SET permissions = ? WHERE id = ?", *body->permissions, role_id);
        !done) {
      return http::failure("Failed to update role", done.error().message);
    }
    role.permissions = *body->permissions;
  }
  if (body->hoist) {
    if (auto done = tx->conn().execute("UPDATE roles SET hoist = ? WHERE id = ?", *body->hoist, role_id); !done)
      return http::failure("Failed to update role", done.error().message);
    role.hoist = *body->hoist;
  }
  if (auto done = tx->commit(); !done) return http::failure("Failed to commit role update", done.error().message);

  // Follows the commit, so the resync works from the stored role and clients hear of the change
  // only once it holds. It runs for any update, even one that touches just the name.
  resync_connected_members(state, role.server_id);
  state.broker->broadcast_to_server(role.server_id,
                                    model::WsServerMessage{model::ws_server::RoleUpdated{role.server_id, role}});
  return http::json_response(200, role);
}

// Removes the role together with its assignments and channel overrides. The remaining roles are
// not renumbered, so a gap may stay: deleting 2 out of 1, 2, 3 leaves 1 and 3, which keeps their
// ranking intact.
http::Response delete_role(const AppState& state, const http::Caller& caller, http::Request& request) {
  const std::string& role_id = request.param("role_id");
  db::Pool& pool = *state.db;

  auto found = pool.query_optional<std::string, std::int64_t, bool>(
      "SELECT server_id, position, is_default FROM roles WHERE id = ?", role_id);
  if (!found) return http::database_error(found.error().message);
  if (!*found) return http::json_error(404, "Role not found");
  // These names refer into found, which therefore has to stay alive and unmoved to the end of the
  // handler; server_id is still used for the broadcast.
  const auto& [server_id, position, is_default] = **found;
  if (is_default) return http::json_error(403, "Cannot delete the @everyone role");

  auto held = member_access::permissions_requiring(pool, caller.user_id, server_id, db::MANAGE_ROLES);
  if (!held) return std::move(held.error());
  // Equal rank is refused too: with highest position 3, roles at 3 and 4 are out of reach and a
  // role at 2 can be deleted. The owner skips the comparison.
  if (held->highest_position != db::OWNER_POSITION && position >= held->highest_position) {
    return http::json_error(403, "Cannot delete roles at or above your highest role");
  }

  auto tx = db::begin_immediate(pool);
  if (!tx) return http::failure("Failed to start transaction", tx.error().message);
  // Rows that refer to the role go before the role itself, so no assignment or override is left
  // naming a role that is gone.
  if (auto done = tx->conn().execute("DELETE FROM member_roles WHERE role_id = ?", role_id); !done) {
    return http::failure("Failed to delete role assignments", done.error().message);
  }
  if (auto done = tx->conn().execute("DELETE FROM channel_overrides WHERE role_id = ?", role_id); !done) {
    return http::failure("Failed to delete channel overrides", done.error().message);
  }
  if (auto done = tx->conn().execute("DELETE FROM roles WHERE id = ?", role_id); !done) {
    return http::failure("Failed to delete role", done.error().message);
  }
  if (auto done = tx->commit(); !done) return http::failure("Failed to commit role deletion", done.error().message);

  resync_connected_members(state, server_id);
  state.broker->broadcast_to_server(server_id,
                                    model::WsServerMessage{model::ws_server::RoleDeleted{server_id, role_id}});
  return http::empty(204);
}

// The request is a wish, not a full list: ids the caller may not move, or that are not in this
// server, are passed over without an error. The inner block ends the transaction before members
// are resynced and the pool is read again.
http::Response reorder_roles(const AppState& state, const http::Caller& caller, http::Request& request) {
  const std::string& server_id = http::server_param(request);
  auto body = http::read_json_body<model::ReorderRolesRequest>(request);
  if (!body) return std::move(body.error());
  db::Pool& pool = *state.db;

  auto held = member_access::permissions_requiring(pool, caller.user_id, server_id, db::MANAGE_ROLES);
  if (!held) return std::move(held.error());

  {
    auto tx = db::begin_immediate(pool);
    if (!tx) return http::failure("Failed to start transaction", tx.error().message);
    // Read inside the writing transaction, so no role can be added or removed between computing
    // the order and storing it. The id breaks ties, which makes the order repeatable.
    auto rows = tx->conn().query_all<std::string, std::int64_t>(
        "SELECT id, position FROM roles WHERE server_id = ? AND is_default = 0 ORDER BY position DESC, id ASC",
        server_id);
    if (!rows) return http::database_error(rows.error().message);
    std::vector<PlacedRole> current;
    current.reserve(rows->size());
    for (auto& [id, position] : *rows) current.push_back({std::move(id), position});

    const auto order = reordered_role_ids(current, body->role_ids, held->highest_position);
    if (auto done = write_role_positions(tx->conn(), server_id, order); !done)
      return http::failure("Failed to reorder roles", done.error().message);
    if (auto done = tx->commit(); !done) return http::failure("Failed to commit role reorder", done.error().message);
  }

  resync_connected_members(state, server_id);
  // The new order is stored: a failed re-read only costs the broadcast.
  auto roles = server_roles_by_position(pool, server_id);
  if (!roles) {
    log::error(fmt::format("failed to read roles of server {} after reorder: {}", server_id, roles.error().message));
    return http::empty(204);
  }
  // Renumbering may have changed any position, so each role is announced, the default one
  // included, and clients need not work out the shifts themselves.
  for (auto& role : *roles) {
    state.broker->broadcast_to_server(server_id,
                                      model::WsServerMessage{model::ws_server::RoleUpdated{server_id, std::move(role)}});
  }
  return http::empty(204);
}

namespace {

// Only the listing is marked for the I/O thread; the writing handlers keep the default of
// http::Route. The array has static storage, so the span returned by routes() stays valid.
const http::Route rows[] = {
    {.route = model::route("roles.list"), .signed_in = &list_roles, .runs = http::Runs::io_thread},
    {.route = model::route("roles.create"), .signed_in = &create_role},
    {.route = model::route("roles.update"), .signed_in = &update_role},
    {.route = model::route("roles.delete"), .signed_in = &delete_role},
    {.route = model::route("roles.reorder"), .signed_in = &reorder_roles},
};

}  // namespace

std::span<const http::Route> routes() { return rows; }

}  // namespace tovik::routes::roles
