/*
 * Works out what a user may do in a server or channel from ownership, memberships, roles and
 * channel overrides, and gives either the answer or a refusal. The server-wide set from
 * get_permissions is the base: channel checks lay overrides over it, the visible channels follow
 * from that, and the hidden roles follow from the visible channels. Database errors become access
 * errors on the way, so callers handle one error type. Each lookup exists for an open connection
 * and, further down, for a pool, where one connection serves the whole call.
 */
#include "server/db/permissions.hpp"

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <utility>

#include "server/db/pool.hpp"
#include "server/db/rows.hpp"

namespace tovik::db {

namespace {

AccessError server_not_found() { return {Refusal::Kind::not_found, "Server not found"}; }
AccessError not_a_member() { return {Refusal::Kind::forbidden, "Not a member of this server"}; }

// Binds the values in order to the parameters after `index`, advancing it.
Result<void> bind_texts(Statement& stmt, int& index, const std::vector<std::string>& values) {
  for (const auto& value : values) {
    // `index` names the parameter bound last, so it is raised before each use; a caller that has
    // bound one value passes 1 and the first text goes to parameter 2.
    if (auto bound = stmt.bind(++index, std::string_view(value)); !bound) return bound;
  }
  return {};
}

// A server without a default role gives an empty optional, not an error.
Access<std::optional<std::string>> default_role_id(Connection& conn, std::string_view server_id) {
  auto row = conn.query_optional<std::string>(
      "SELECT id FROM roles WHERE server_id = ? AND is_default = 1", server_id);
  if (!row) return std::unexpected(database_failure(row.error().message));
  return *row;
}

Access<std::vector<std::string>> member_role_ids(Connection& conn, std::string_view user_id,
                                                 std::string_view server_id) {
  auto rows = conn.query_all<std::string>(
      "SELECT role_id FROM member_roles WHERE user_id = ? AND server_id = ?", user_id, server_id);
  if (!rows) return std::unexpected(database_failure(rows.error().message));
  return std::move(*rows);
}

// The member's role ids in the order read, then the default role id when the server has one.
Access<std::vector<std::string>> override_role_list(Connection& conn, std::string_view user_id,
                                                    std::string_view server_id) {
  auto default_role = default_role_id(conn, server_id);
  if (!default_role) return std::unexpected(std::move(default_role.error()));
  auto roles = member_role_ids(conn, user_id, server_id);
  if (!roles) return std::unexpected(std::move(roles.error()));
  // Overrides on the default role count for every member, yet member_roles need not list it.
  // Should it be listed there too, the duplicate changes nothing in an IN list.
  if (*default_role) roles->push_back(std::move(**default_role));
  return roles;
}

// Combines the overrides of all the given roles on one channel by OR, so neither role order nor
// position matters: allows of 1 and 4 give 5. Both callers of the override queries return early on
// an empty role list, so the IN list has at least one entry.
Access<OverrideBits> channel_override_bits(Connection& conn, std::string_view channel_id,
                                           const std::vector<std::string>& role_ids) {
  const std::string sql = "SELECT allow, deny FROM channel_overrides WHERE channel_id = ? AND role_id IN (" +
                          placeholders(role_ids.size()) + ")";
  auto stmt = conn.query(sql, channel_id);
  if (!stmt) return std::unexpected(database_failure(stmt.error().message));
  // Parameter 1 is the channel id bound by query(), so the role ids start at 2.
  int index = 1;
  if (auto bound = bind_texts(*stmt, index, role_ids); !bound) {
    return std::unexpected(database_failure(bound.error().message));
  }
  OverrideBits bits;
  while (true) {
    auto more = stmt->step();
    if (!more) return std::unexpected(database_failure(more.error().message));
    // A false step means the rows are used up, which is distinct from the failure handled above.
    if (!*more) break;
    auto [allow, deny] = stmt->row<std::int64_t, std::int64_t>();
    bits.allow |= allow;
    bits.deny |= deny;
  }
  return bits;
}

// OR of allow and deny per channel over all overrides of the roles on the server's channels.
Access<std::unordered_map<std::string, OverrideBits>> server_override_bits(
    Connection& conn, std::string_view server_id, const std::vector<std::string>& role_ids) {
  // One query covers the whole server, which spares get_visible_channels a query per channel. The
  // join is needed because the server is matched on the channel row.
  const std::string sql =
      "SELECT co.channel_id, co.allow, co.deny FROM channel_overrides co "
      "JOIN channels c ON c.id = co.channel_id WHERE c.server_id = ? AND co.role_id IN (" +
      placeholders(role_ids.size()) + ")";
  auto stmt = conn.query(sql, server_id);
  if (!stmt) return std::unexpected(database_failure(stmt.error().message));
  int index = 1;
  if (auto bound = bind_texts(*stmt, index, role_ids); !bound) {
    return std::unexpected(database_failure(bound.error().message));
  }
  std::unordered_map<std::string, OverrideBits> by_channel;
  while (true) {
    auto more = stmt->step();
    if (!more) return std::unexpected(database_failure(more.error().message));
    if (!*more) break;
    auto [channel_id, allow, deny] = stmt->row<std::string, std::int64_t, std::int64_t>();
    // The first row of a channel creates its entry and later rows merge into it. A channel without
    // matching overrides gets no entry, so readers must handle a missing key.
    auto& bits = by_channel[channel_id];
    bits.allow |= allow;
    bits.deny |= deny;
  }
  return by_channel;
}

}  // namespace

AccessError missing_permission() { return {Refusal::Kind::forbidden, "Missing permission"}; }

// Widens a set holding ADMINISTRATOR to the full set, so later checks for a single bit need no
// special case.
Permissions apply_administrator(Permissions set) {
  return (set & ADMINISTRATOR) != 0 ? ALL_PERMISSIONS : set;
}

// Deny is taken away first and allow added after, so allow wins where both name a bit. With
// server_set 6, allow 1 and deny 3, 6 & ~3 leaves 4, and adding 1 gives 5.
Permissions apply_channel_overrides(Permissions server_set, Permissions allow, Permissions deny) {
  return (server_set & ~deny) | allow;
}

// One shared bit is enough, so a mask of several permissions means "any of these", not "all of
// these". A zero mask is never held.
bool holds_any(Permissions set, Permissions mask) { return (set & mask) != 0; }

// Zero is valid, being a set that grants nothing; negative values are refused by the lower bound.
bool is_valid_permission_set(Permissions set) { return set >= 0 && set <= ALL_PERMISSIONS; }

// Any requested bit missing from `held` fails the test: 6 against 4 leaves 2, so it is refused. An
// empty request passes.
bool is_subset_of(Permissions requested, Permissions held) { return (requested & ~held) == 0; }

// The comparison is strict, so equals do not outrank each other: 3 outranks 2 but not 3. An actor
// at OWNER_POSITION passes whatever the target's position.
bool outranks(std::int32_t actor_position, std::int32_t target_position) {
  return actor_position == OWNER_POSITION || target_position < actor_position;
}

// Gathers each bit that the override names before or after the change, so taking a bit away counts
// as much as adding one. Old allow 1 replaced by new deny 2 gives 3; bits that stay the same are
// included too.
Permissions override_change_bits(Permissions old_allow, Permissions old_deny, Permissions new_allow,
                                 Permissions new_deny) {
  return old_allow | old_deny | new_allow | new_deny;
}

// Takes the first answer that applies: no such server, owner, not a member, then the union of the
// roles. With a default role of 1 and member roles of 2 at position 2 and 4 at position 5, the
// result is 7 at position 5, provided none of these bits is ADMINISTRATOR.
Access<ServerPermissions> get_permissions(Connection& conn, std::string_view user_id,
                                          std::string_view server_id) {
  auto owner = conn.query_optional<std::string>("SELECT owner_id FROM servers WHERE id = ?", server_id);
  if (!owner) return std::unexpected(database_failure(owner.error().message));
  if (!*owner) return std::unexpected(server_not_found());
  // Decided before the membership lookup, so an owner needs neither a membership row nor roles.
  if (**owner == user_id) return ServerPermissions{ALL_PERMISSIONS, OWNER_POSITION};

  // COUNT gives a row even when nothing matches, so a zero, not a missing row, marks a non-member.
  auto members = conn.query_one<std::int64_t>(
      "SELECT COUNT(*) FROM memberships WHERE user_id = ? AND server_id = ?", user_id, server_id);
  if (!members) return std::unexpected(database_failure(members.error().message));
  if (*members == 0) return std::unexpected(not_a_member());

  auto base = conn.query_optional<std::int64_t>(
      "SELECT permissions FROM roles WHERE server_id = ? AND is_default = 1", server_id);
  if (!base) return std::unexpected(database_failure(base.error().message));

  auto roles = conn.query_all<std::int64_t, std::int64_t>(
      "SELECT r.permissions, r.position FROM roles r JOIN member_roles mr ON r.id = mr.role_id "
      "WHERE mr.user_id = ? AND mr.server_id = ?",
      user_id, server_id);
  if (!roles) return std::unexpected(database_failure(roles.error().message));

  // The position starts at 0, which is what a member without roles gets. The default role adds its
  // permissions here but its position is not read.
  ServerPermissions result{base->value_or(NO_DEFAULT_ROLE_PERMISSIONS), 0};
  for (const auto& [permissions, position] : *roles) {
    result.permissions |= permissions;
    result.highest_position = std::max(result.highest_position, static_cast<std::int32_t>(position));
  }
  // Done after the merge, because the ADMINISTRATOR bit may come from the default role or from any
  // of the member's roles.
  result.permissions = apply_administrator(result.permissions);
  return result;
}

Access<void> require_permission(Connection& conn, std::string_view user_id, std::string_view server_id,
                                Permissions mask) {
  auto held = get_permissions(conn, user_id, server_id);
  if (!held) return std::unexpected(std::move(held.error()));
  if (!holds_any(held->permissions, mask)) return std::unexpected(missing_permission());
  return {};
}

// Goes through the full lookup, so an unknown server or a non-member gives a refusal, not position
// 0.
Access<std::int32_t> get_highest_position(Connection& conn, std::string_view user_id,
                                          std::string_view server_id) {
  auto held = get_permissions(conn, user_id, server_id);
  if (!held) return std::unexpected(std::move(held.error()));
  return held->highest_position;
}

Access<Permissions> get_channel_permissions(Connection& conn, std::string_view user_id,
                                            std::string_view server_id,
                                            std::string_view channel_id) {
  auto held = get_permissions(conn, user_id, server_id);
  if (!held) return std::unexpected(std::move(held.error()));
  // Returns before any override is read, so a channel's deny cannot take anything from an
  // administrator.
  if (holds_any(held->permissions, ADMINISTRATOR)) return ALL_PERMISSIONS;

  auto roles = override_role_list(conn, user_id, server_id);
  if (!roles) return std::unexpected(std::move(roles.error()));
  // Without a default role or roles of the member's own no override can apply, and the server-wide
  // set stands as it is.
  if (roles->empty()) return held->permissions;

  auto bits = channel_override_bits(conn, channel_id, *roles);
  if (!bits) return std::unexpected(std::move(bits.error()));
  // The result is not widened again: an ADMINISTRATOR bit that comes only from an override stays a
  // single bit.
  return apply_channel_overrides(held->permissions, bits->allow, bits->deny);
}

Access<void> require_channel_permission(Connection& conn, std::string_view user_id,
                                        std::string_view server_id, std::string_view channel_id,
                                        Permissions mask) {
  auto held = get_channel_permissions(conn, user_id, server_id, channel_id);
  if (!held) return std::unexpected(std::move(held.error()));
  if (!holds_any(*held, mask)) return std::unexpected(missing_permission());
  return {};
}

// Applies the same rules as get_channel_permissions to all channels of the server, with the
// overrides read in one go. A change to how overrides are applied there must be matched here, or
// the list and the single check would disagree.
Access<std::vector<std::string>> get_visible_channels(Connection& conn, std::string_view user_id,
                                                      std::string_view server_id) {
  auto held = get_permissions(conn, user_id, server_id);
  if (!held) return std::unexpected(std::move(held.error()));

  auto channels = conn.query_all<std::string>("SELECT id FROM channels WHERE server_id = ?", server_id);
  if (!channels) return std::unexpected(database_failure(channels.error().message));
  // An administrator sees the whole list, overrides or not.
  if (holds_any(held->permissions, ADMINISTRATOR)) return std::move(*channels);

  auto roles = override_role_list(conn, user_id, server_id);
  if (!roles) return std::unexpected(std::move(roles.error()));
  // No override can apply here, so the server-wide VIEW_CHANNEL bit decides for all channels
  // alike.
  if (roles->empty()) {
    if (holds_any(held->permissions, VIEW_CHANNEL)) return std::move(*channels);
    return std::vector<std::string>{};
  }

  auto overrides = server_override_bits(conn, server_id, *roles);
  if (!overrides) return std::unexpected(std::move(overrides.error()));

  std::vector<std::string> visible;
  for (auto& channel_id : *channels) {
    // A channel without an entry keeps the default bits. They must be set afresh for each channel,
    // or one channel's overrides would carry over to the next.
    OverrideBits bits;
    if (auto found = overrides->find(channel_id); found != overrides->end()) bits = found->second;
    if (holds_any(apply_channel_overrides(held->permissions, bits.allow, bits.deny), VIEW_CHANNEL)) {
      visible.push_back(std::move(channel_id));
    }
  }
  return visible;
}

// Finds the non-default roles whose VIEW_CHANNEL overrides, allow or deny, lie only on channels
// the user cannot see. A role with such an override on hidden channel X alone is in the result;
// one that also has it on visible channel Y is not. A user who sees every channel gets an empty
// set.
Access<std::unordered_set<std::string>> get_hidden_role_ids_for_user(Connection& conn,
                                                                     std::string_view user_id,
                                                                     std::string_view server_id) {
  auto visible = get_visible_channels(conn, user_id, server_id);
  if (!visible) return std::unexpected(std::move(visible.error()));

  std::string sql =
      "SELECT DISTINCT co.role_id FROM channel_overrides co "
      "JOIN channels c ON c.id = co.channel_id "
      "JOIN roles r ON r.id = co.role_id AND r.server_id = c.server_id "
      "WHERE c.server_id = ? AND r.is_default = 0 AND ((co.allow | co.deny) & ?) != 0";
  // The first condition keeps only overrides on unseen channels, the second drops roles that also
  // have one on a visible channel. With nothing visible there is nothing to exclude, so both are
  // left out along with their parameters.
  if (!visible->empty()) {
    const std::string list = placeholders(visible->size());
    sql += " AND c.id NOT IN (" + list + ")";
    sql += " AND co.role_id NOT IN (SELECT co2.role_id FROM channel_overrides co2 "
           "WHERE ((co2.allow | co2.deny) & ?) != 0 AND co2.channel_id IN (" + list + "))";
  }

  auto stmt = conn.query(sql, server_id, VIEW_CHANNEL);
  if (!stmt) return std::unexpected(database_failure(stmt.error().message));
  if (!visible->empty()) {
    // The server id and VIEW_CHANNEL hold parameters 1 and 2. The rest must be bound in the order
    // of the SQL text: with three visible channels, the ids take 3 to 5, the second VIEW_CHANNEL
    // takes 6, and the same ids again take 7 to 9.
    int index = 2;
    auto bound = bind_texts(*stmt, index, *visible);
    // Each step runs only if the one before succeeded, so the check below reports the first
    // failure.
    if (bound) bound = stmt->bind(++index, VIEW_CHANNEL);
    if (bound) bound = bind_texts(*stmt, index, *visible);
    if (!bound) return std::unexpected(database_failure(bound.error().message));
  }

  std::unordered_set<std::string> hidden;
  while (true) {
    auto more = stmt->step();
    if (!more) return std::unexpected(database_failure(more.error().message));
    if (!*more) break;
    hidden.insert(stmt->row<std::string>());
  }
  return hidden;
}

// ---- The same checks on a connection taken from the pool for the call ----

namespace {

// Runs all queries of one check on a single connection and returns what the check returns,
// refusals included. Failing to get a connection is reported as a database failure in the same
// result type. The check runs before this returns, so the callers' lambdas may capture their
// arguments by reference.
template <class Check>
auto on_pooled(Pool& pool, Check check) -> decltype(check(std::declval<Connection&>())) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(database_failure(conn.error().message));
  return check(*conn);
}

}  // namespace

Access<ServerPermissions> get_permissions(Pool& pool, std::string_view user_id, std::string_view server_id) {
  // The lambda passes a Connection, which selects the overload above that does the work, not this
  // one again; the wrappers below rely on the same.
  return on_pooled(pool, [&](Connection& conn) { return get_permissions(conn, user_id, server_id); });
}

Access<void> require_permission(Pool& pool, std::string_view user_id, std::string_view server_id,
                                Permissions mask) {
  return on_pooled(pool, [&](Connection& conn) { return require_permission(conn, user_id, server_id, mask); });
}

Access<std::int32_t> get_highest_position(Pool& pool, std::string_view user_id, std::string_view server_id) {
  return on_pooled(pool, [&](Connection& conn) { return get_highest_position(conn, user_id, server_id); });
}

Access<Permissions> get_channel_permissions(Pool& pool, std::string_view user_id, std::string_view server_id,
                                            std::string_view channel_id) {
  return on_pooled(pool, [&](Connection& conn) {
    return get_channel_permissions(conn, user_id, server_id, channel_id);
  });
}

Access<void> require_channel_permission(Pool& pool, std::string_view user_id, std::string_view server_id,
                                        std::string_view channel_id, Permissions mask) {
  return on_pooled(pool, [&](Connection& conn) {
    return require_channel_permission(conn, user_id, server_id, channel_id, mask);
  });
}

// The ids are returned as owned strings, so they outlive the connection used to read them.
Access<std::vector<std::string>> get_visible_channels(Pool& pool, std::string_view user_id,
                                                      std::string_view server_id) {
  return on_pooled(pool, [&](Connection& conn) { return get_visible_channels(conn, user_id, server_id); });
}

Access<std::unordered_set<std::string>> get_hidden_role_ids_for_user(Pool& pool, std::string_view user_id,
                                                                     std::string_view server_id) {
  return on_pooled(pool, [&](Connection& conn) { return get_hidden_role_ids_for_user(conn, user_id, server_id); });
}

// A role the user holds is shown even when it is in the hidden set. The test takes ready-made
// sets, so a caller can look up the hidden roles once and check many roles without further
// queries.
bool is_role_shown(const std::unordered_set<std::string>& hidden_roles,
                   const std::unordered_set<std::string>& own_roles, const std::string& role_id) {
  return !hidden_roles.contains(role_id) || own_roles.contains(role_id);
}

}  // namespace tovik::db
