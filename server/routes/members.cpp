/*
 * Serves the member list of a server and the three changes to membership: kicking, leaving and
 * replacing a member's roles. Each handler settles who may act before it writes, writes inside one
 * transaction, and only after the commit touches voice, subscriptions and the broker, so clients
 * are not told of a change that was rolled back. Kicking and leaving differ in their checks but
 * share remove_membership and after_departure, which must run in that order. Once the commit has
 * succeeded, the real-time steps no longer alter the answer: the request ends with 204. The route
 * table at the end binds the handlers to their named routes.
 */
#include "server/routes/members.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "server/base/log.hpp"
#include "server/db/permissions.hpp"
#include "server/db/pool.hpp"
#include "server/http/extract.hpp"
#include "server/http/refusal.hpp"
#include "server/routes/member_access.hpp"
#include "server/routes/membership_sync.hpp"
#include "server/voice/leave.hpp"
#include "server/ws/broker.hpp"
#include "server/ws/visibility_sync.hpp"
#include "shared/model/requests.hpp"
#include "shared/model/servers.hpp"
#include "shared/model/ws_server.hpp"
#include "shared/time.hpp"

namespace tovik::routes::members {

namespace {

using member_access::is_member;

// Removes the membership with its role assignments in one transaction.
db::Result<void> remove_membership(db::Pool& pool, std::string_view user_id, std::string_view server_id) {
  // Both deletes run on the transaction's own connection, tx->conn(), and not through the pool. A
  // statement sent through the pool here would not be tied to this transaction by anything in this
  // function.
  auto tx = db::begin_immediate(pool);
  if (!tx) return std::unexpected(std::move(tx.error()));
  if (auto done = tx->conn().execute("DELETE FROM member_roles WHERE user_id = ? AND server_id = ?", user_id, server_id);
      !done) {
    return std::unexpected(std::move(done.error()));
  }
  if (auto done = tx->conn().execute("DELETE FROM memberships WHERE user_id = ? AND server_id = ?", user_id, server_id);
      !done) {
    return std::unexpected(std::move(done.error()));
  }
  // The early returns above leave without reaching this commit, so a failure of the second delete
  // does not make the first one permanent. The commit's own result is returned because it can fail
  // too.
  return tx->commit();
}

// What follows a member's departure: out of the server's voice channels, subscriptions repaired,
// then the members left behind drop him from their lists and his own devices drop the server (he is
// no longer subscribed to it, so he is told apart).
void after_departure(const AppState& state, std::string_view user_id, std::string_view server_id,
                     std::string_view context) {
  tovik::voice::evict_from_server_voice(state, user_id, server_id);
  // The repair is evaluated as an argument, so it has finished before the warning is sent, and it
  // comes before the broadcast below. When it succeeds there is no warning and send_sync_warning
  // does nothing.
  membership_sync::send_sync_warning(
      state, user_id, membership_sync::reconcile_user_subscriptions_fail_closed(state, user_id, context));
  // One message serves both sends. It carries the server's id as well as the user's, so the
  // member's own devices can tell which server to drop.
  const model::WsServerMessage departed{model::ws_server::MemberKicked{std::string(server_id), std::string(user_id)}};
  state.broker->broadcast_to_server(server_id, departed);
  state.broker->send_to_user(user_id, departed);
}

}  // namespace

http::Response list_members(const AppState& state, const http::Caller& caller, http::Request& request) {
  const std::string& server_id = http::server_param(request);
  db::Pool& pool = *state.db;

  // Membership is settled first, so an outsider gets the 403 before any role or member is read.
  if (auto member = member_access::require_member(pool, caller.user_id, server_id); !member)
    return std::move(member.error());
  auto hidden = member_access::roles_hidden_from(pool, caller.user_id, server_id);
  if (!hidden) return std::move(hidden.error());
  // The caller's own roles are fetched beside the hidden ones because db::is_role_shown weighs
  // both sets when it decides whether a role may appear in the list.
  auto own = member_access::member_role_ids(pool, caller.user_id, server_id);
  if (!own) return http::failure("Failed to fetch members", own.error().message);
  auto members = pool.query_all<std::string, std::string, std::string, std::optional<std::string>,
                                 std::optional<std::string>, std::optional<std::string>, std::string>(
      "SELECT u.id, u.username, u.display_name, u.avatar, u.header, u.status_text, m.joined_at "
      "FROM memberships m JOIN users u ON u.id = m.user_id WHERE m.server_id = ? ORDER BY m.joined_at ASC",
      server_id);
  if (!members) return http::failure("Failed to fetch members", members.error().message);
  // One query fetches the assignments of the whole server, and they are grouped by user in memory.
  // A server with 500 members thus costs one role query here instead of 500.
  auto assignments =
      pool.query_all<std::string, std::string>("SELECT user_id, role_id FROM member_roles WHERE server_id = ?", server_id);
  if (!assignments) return http::database_error(assignments.error().message);

  std::unordered_map<std::string, std::vector<std::string>> roles_of;
  for (auto& [user_id, role_id] : *assignments) {
    // Roles the caller may not see are dropped before grouping. If a member holds two roles and
    // one is not shown, his entry lists the other alone, with no sign that something was left out.
    if (db::is_role_shown(*hidden, *own, role_id)) roles_of[user_id].push_back(std::move(role_id));
  }
  std::vector<model::ServerMember> list;
  list.reserve(members->size());
  for (auto& [id, username, display_name, avatar, header, status_text, joined_at] : *members) {
    // This must come before id is moved into the list entry below, since id is the key. For a
    // member with no visible role, operator[] creates an empty vector, so he is listed with no
    // roles instead of being skipped.
    auto roles = std::move(roles_of[id]);
    list.push_back(model::ServerMember{std::move(id), std::move(username), std::move(display_name),
                                       std::move(avatar), std::move(header), std::move(status_text),
                                       parse_timestamp(joined_at).value_or(state.clock.wall()), std::move(roles)});
  }
  return http::json_response(200, list);
}

http::Response kick_member(const AppState& state, const http::Caller& caller, http::Request& request) {
  const std::string& server_id = http::server_param(request);
  const std::string& target_id = request.param("user_id");
  db::Pool& pool = *state.db;

  if (auto allowed = db::require_permission(pool, caller.user_id, server_id, db::KICK_MEMBERS); !allowed) {
    return http::refusal_response(allowed.error());
  }
  auto owner = member_access::server_owner(pool, server_id);
  if (!owner) return std::move(owner.error());
  // The owner is tested before the caller himself, so an owner who tries to kick himself gets this
  // 403 and not the 400 of the next check.
  if (*owner == target_id) return http::json_error(403, "Cannot kick the server owner");
  if (target_id == caller.user_id) return http::json_error(400, "Cannot kick yourself");
  // Both positions are read for the same server, and the caller must outrank the target; holding
  // KICK_MEMBERS alone is not enough.
  auto actor_position = db::get_highest_position(pool, caller.user_id, server_id);
  if (!actor_position) return http::refusal_response(actor_position.error());
  auto target_position = db::get_highest_position(pool, target_id, server_id);
  if (!target_position) return http::refusal_response(target_position.error());
  if (!db::outranks(*actor_position, *target_position)) {
    return http::json_error(403, "Cannot kick members with roles at or above your highest role");
  }

  if (auto done = remove_membership(pool, target_id, server_id); !done)
    return http::failure("Failed to kick member", done.error().message);
  after_departure(state, target_id, server_id, "kick_member");
  return http::empty(204);
}

http::Response leave_server(const AppState& state, const http::Caller& caller, http::Request& request) {
  const std::string& server_id = http::server_param(request);

  auto owner = member_access::server_owner(*state.db, server_id);
  if (!owner) return std::move(owner.error());
  // The refusal keeps a server from being left without its owner among the members. It has to
  // precede the removal, which makes no such check itself.
  if (*owner == caller.user_id) return http::json_error(403, "Server owners cannot leave. Delete the server instead.");
  if (auto done = remove_membership(*state.db, caller.user_id, server_id); !done)
    return http::failure("Failed to leave server", done.error().message);
  after_departure(state, caller.user_id, server_id, "leave_server");
  return http::empty(204);
}

http::Response update_member_roles(const AppState& state, const http::Caller& caller, http::Request& request) {
  const std::string& server_id = http::server_param(request);
  const std::string& target_id = request.param("user_id");
  auto body = http::read_json_body<model::UpdateMemberRolesRequest>(request);
  if (!body) return std::move(body.error());
  db::Pool& pool = *state.db;

  auto held = member_access::permissions_requiring(pool, caller.user_id, server_id, db::MANAGE_ROLES);
  if (!held) return std::move(held.error());
  // The position comes from the same lookup as the permissions and serves twice below: against the
  // target's rank and against each role in the request.
  const std::int32_t actor_position = held->highest_position;

  auto member = is_member(pool, target_id, server_id);
  if (!member) return std::move(member.error());
  if (!*member) return http::json_error(404, "User is not a member of this server");
  // Rank is compared only when someone else is being changed. A caller editing his own roles goes
  // straight to the checks of the single roles.
  if (target_id != caller.user_id) {
    auto target_position = db::get_highest_position(pool, target_id, server_id);
    if (!target_position) return http::refusal_response(target_position.error());
    if (!db::outranks(actor_position, *target_position)) {
      return http::json_error(403, "Cannot modify roles of members with roles at or above your highest role");
    }
  }

  // The whole request is validated into this list before the transaction starts, so an unknown or
  // too high role as the last entry refuses the request with the stored roles still untouched.
  std::vector<std::string> to_store;
  for (const auto& role_id : body->role_ids) {
    auto role = pool.query_optional<std::int64_t, bool>(
        "SELECT position, is_default FROM roles WHERE id = ? AND server_id = ?", role_id, server_id);
    if (!role) return http::database_error(role.error().message);
    if (!*role) return http::json_error(400, "Role not found in this server");
    const auto [position, is_default] = **role;
    // The default role is passed over before its position is looked at, so listing it neither
    // fails the rank check nor stores a row for it.
    if (is_default) continue;
    // With a highest position of 5, a role at 4 can be assigned and one at 5 cannot. A caller at
    // db::OWNER_POSITION is exempt from the comparison.
    if (actor_position != db::OWNER_POSITION && position >= actor_position) {
      return http::json_error(403, "Cannot assign roles at or above your highest role");
    }
    to_store.push_back(role_id);
  }

  {
    // The set is replaced, not merged: all old rows go and to_store is written in their place, so
    // an empty list strips the member of his assigned roles. The block ends the transaction's
    // scope before the calls below use the database again.
    auto tx = db::begin_immediate(pool);
    if (!tx) return http::failure("Failed to update roles", tx.error().message);
    if (auto done =
            tx->conn().execute("DELETE FROM member_roles WHERE user_id = ? AND server_id = ?", target_id, server_id);
        !done) {
      return http::failure("Failed to update roles", done.error().message);
    }
    for (const auto& role_id : to_store) {
      // OR IGNORE lets a role id that appears twice in the request pass without failing on a
      // uniqueness conflict.
      if (auto done =
              tx->conn().execute("INSERT OR IGNORE INTO member_roles (user_id, server_id, role_id) VALUES (?, ?, ?)",
                                 target_id, server_id, role_id);
          !done) {
        return http::failure("Failed to assign role", done.error().message);
      }
    }
    if (auto done = tx->commit(); !done) return http::failure("Failed to update roles", done.error().message);
  }

  membership_sync::send_sync_warning(
      state, target_id,
      membership_sync::reconcile_user_subscriptions_fail_closed(state, target_id, "update_member_roles"));
  // New roles can change which channels the member sees, so he is sent the current set. A failure
  // here is only logged, because the roles are already committed.
  if (auto visible = ws::load_visible_server_state(state, server_id, target_id)) {
    state.broker->send_to_user(target_id,
                               model::WsServerMessage{model::ws_server::ServerChannelsSync{
                                   server_id, std::move(visible->channels), std::move(visible->categories)}});
  } else {
    log::error(fmt::format("failed to send visible channel sync for user {} in server {}: {}", target_id, server_id,
                         visible.error()));
  }
  state.broker->broadcast_to_server(
      server_id, model::WsServerMessage{model::ws_server::MemberRoleChanged{server_id, target_id, body->role_ids}});
  return http::empty(204);
}

namespace {

// The list is marked for the io thread; the handlers that write leave runs at its default. A new
// handler becomes reachable through this group only once it has a row here.
const http::Route rows[] = {
    {.route = model::route("servers.getMembers"), .signed_in = &list_members,
     .runs = http::Runs::io_thread},
    {.route = model::route("servers.leave"), .signed_in = &leave_server},
    {.route = model::route("servers.updateMemberRoles"), .signed_in = &update_member_roles},
    {.route = model::route("servers.kickMember"), .signed_in = &kick_member},
};

}  // namespace

std::span<const http::Route> routes() { return rows; }

}  // namespace tovik::routes::members
