#pragma once

// The permission engine: what a user may do in a server and in one of its channels, and how high he
// stands in the server's role hierarchy. Every call reads the database afresh (no cache, no
// transaction of its own) and returns a value or a refusal that handlers answer unchanged:
//   not found "Server not found", forbidden "Not a member of this server", forbidden "Missing
//   permission", failed "Database error" (the database's text logged once, by database_failure).
//
// Each check comes in two forms: on a connection the request already holds (inside its transaction
// too, where it sees the transaction's own writes), or on the pool, taking one connection for the
// call:
//
//   auto conn = pool.acquire();
//   if (!conn) return http::database_error(conn.error().message);
//   if (auto allowed = db::require_channel_permission(*conn, user_id, server_id, channel_id,
//                                                      db::SEND_MESSAGES); !allowed) {
//     return refusal_response(allowed.error());
//   }
//   ... the handler's own reads on *conn ...

#include <cstdint>
#include <expected>
#include <limits>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "server/base/refusal.hpp"

namespace tovik::db {

class Connection;
class Pool;
struct Error;

// A 64-bit signed bit set of the fourteen permission flags; client and server share the numbers.
using Permissions = std::int64_t;

inline constexpr Permissions VIEW_CHANNEL = 1;
inline constexpr Permissions MANAGE_CHANNELS = 2;
inline constexpr Permissions MANAGE_MESSAGES = 4;
inline constexpr Permissions KICK_MEMBERS = 8;
inline constexpr Permissions MANAGE_ROLES = 16;
inline constexpr Permissions MANAGE_SERVER = 32;
inline constexpr Permissions ADMINISTRATOR = 64;
inline constexpr Permissions SEND_MESSAGES = 128;
inline constexpr Permissions CREATE_INVITE = 256;
inline constexpr Permissions MOVE_MEMBERS = 512;
inline constexpr Permissions MENTION_EVERYONE = 1024;
inline constexpr Permissions CREATE_EVENTS = 2048;
inline constexpr Permissions MANAGE_EVENTS = 4096;
inline constexpr Permissions MANAGE_SOUNDBOARD = 8192;
inline constexpr Permissions ALL_PERMISSIONS = 16383;

// Base set of every member of a server that has no default role row.
inline constexpr Permissions NO_DEFAULT_ROLE_PERMISSIONS = VIEW_CHANNEL;

// The owner's highest position: above every role.
inline constexpr std::int32_t OWNER_POSITION = std::numeric_limits<std::int32_t>::max();

// A refusal or failure of a check.
using AccessError = Refusal;

template <class T>
using Access = std::expected<T, AccessError>;

AccessError missing_permission();  // forbidden "Missing permission"

// The overrides that apply to a user in one channel, combined: the OR of their allow bits and the
// OR of their deny bits.
struct OverrideBits {
  Permissions allow = 0;
  Permissions deny = 0;
};

struct ServerPermissions {
  Permissions permissions = 0;
  std::int32_t highest_position = 0;  // largest position of the assigned roles, never below 0
};

// ---- Pure rules (no database) ----

// Owner and administrator sets become ALL_PERMISSIONS; nothing else is masked.
Permissions apply_administrator(Permissions set);
// (server set AND NOT deny) OR allow: all denies before all allows.
Permissions apply_channel_overrides(Permissions server_set, Permissions allow, Permissions deny);
// True when the set shares at least one bit with the mask (a mask of 0 never passes).
bool holds_any(Permissions set, Permissions mask);
// A set a role or request may carry: 0 to 16383, no bit above the fourteen.
bool is_valid_permission_set(Permissions set);
// True when every bit of `requested` is in `held`.
bool is_subset_of(Permissions requested, Permissions held);
// Hierarchy: the owner acts on everything, anybody else only strictly below his highest position.
bool outranks(std::int32_t actor_position, std::int32_t target_position);
// Bits a change of one channel override touches: those of the override being replaced or removed as
// well as those of the new one, so a manager cannot clear a bit he does not hold.
Permissions override_change_bits(Permissions old_allow, Permissions old_deny, Permissions new_allow,
                                 Permissions new_deny);

// ---- Engine (arguments: connection or pool, user id, server id[, channel id][, mask]) ----

// The user's server-level set and highest position. Owner: (16383, OWNER_POSITION) without a
// membership row. Others need a membership; the set is the default role's permissions (or
// VIEW_CHANNEL when the server has no default role) OR those of every assigned role.
Access<ServerPermissions> get_permissions(Connection& conn, std::string_view user_id,
                                          std::string_view server_id);
Access<ServerPermissions> get_permissions(Pool& pool, std::string_view user_id,
                                          std::string_view server_id);
// Succeeds when the server-level set shares a bit with the mask, else forbidden "Missing permission".
Access<void> require_permission(Connection& conn, std::string_view user_id, std::string_view server_id,
                                Permissions mask);
Access<void> require_permission(Pool& pool, std::string_view user_id, std::string_view server_id,
                                Permissions mask);
Access<std::int32_t> get_highest_position(Connection& conn, std::string_view user_id,
                                          std::string_view server_id);
Access<std::int32_t> get_highest_position(Pool& pool, std::string_view user_id,
                                          std::string_view server_id);
// The set in one channel: administrators (the owner included) get 16383; otherwise the overrides of
// the user's roles and the default role on that channel apply. The channel is not checked to belong
// to the server: pass the server id of the channel's own row.
Access<Permissions> get_channel_permissions(Connection& conn, std::string_view user_id,
                                            std::string_view server_id,
                                            std::string_view channel_id);
Access<Permissions> get_channel_permissions(Pool& pool, std::string_view user_id,
                                            std::string_view server_id,
                                            std::string_view channel_id);
Access<void> require_channel_permission(Connection& conn, std::string_view user_id,
                                        std::string_view server_id, std::string_view channel_id,
                                        Permissions mask);
Access<void> require_channel_permission(Pool& pool, std::string_view user_id,
                                        std::string_view server_id, std::string_view channel_id,
                                        Permissions mask);

// Ids of the server's channels in which the user holds VIEW_CHANNEL, in the database's order (no
// ORDER BY; sort where order matters). A fixed number of statements whatever the channel count.
Access<std::vector<std::string>> get_visible_channels(Connection& conn, std::string_view user_id,
                                                      std::string_view server_id);
Access<std::vector<std::string>> get_visible_channels(Pool& pool, std::string_view user_id,
                                                      std::string_view server_id);

// Roles hidden from a requester without MANAGE_ROLES: non-default roles with at least one override
// allowing or denying VIEW_CHANNEL, all of which lie on channels he cannot see. Errors are those of
// get_visible_channels plus failed "Database error". Callers skip it for MANAGE_ROLES holders.
Access<std::unordered_set<std::string>> get_hidden_role_ids_for_user(Connection& conn,
                                                                     std::string_view user_id,
                                                                     std::string_view server_id);
Access<std::unordered_set<std::string>> get_hidden_role_ids_for_user(Pool& pool,
                                                                     std::string_view user_id,
                                                                     std::string_view server_id);

// The hidden-role filter of the role and member lists: a role is shown unless it is hidden and the
// requester does not hold it himself.
bool is_role_shown(const std::unordered_set<std::string>& hidden_roles,
                   const std::unordered_set<std::string>& own_roles, const std::string& role_id);

}  // namespace tovik::db
