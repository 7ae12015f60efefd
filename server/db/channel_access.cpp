/*
 * Turns a channel id and a user id into either a server channel or a direct conversation the user
 * may use, or into a refusal. The Pool overload takes a connection and hands it to the Connection
 * overload, which looks in `channels` first and goes on to the direct conversation lookup only
 * when no row there has the id. The permission variant runs that whole check before it looks at
 * the mask, so a non-member is refused for membership and not for a missing permission.
 */
#include "server/db/channel_access.hpp"

#include <utility>

#include "server/db/pool.hpp"

namespace tovik::db {

const std::string* ChannelAccess::server_id() const {
  if (const auto* server = std::get_if<Server>(&kind)) return &server->server_id;
  return nullptr;
}

namespace {

Access<ChannelAccess> check_dm_participation(Connection& conn, std::string_view channel_id,
                                             std::string_view user_id) {
  // The user is part of the WHERE clause, so a conversation between others reads as no row and is
  // refused as not found. Only a participant can get as far as the "blocked" answer.
  auto row = conn.query_optional<std::string, std::string>(
      "SELECT id, status FROM dm_channels WHERE id = ? AND (user1_id = ? OR user2_id = ?)",
      channel_id, user_id, user_id);
  if (!row) return std::unexpected(database_failure(row.error().message));
  if (!*row) return std::unexpected(AccessError{Refusal::Kind::not_found, "Channel not found"});
  auto& [id, status] = **row;
  if (status == "blocked") return std::unexpected(AccessError{Refusal::Kind::forbidden, "This direct message is blocked"});
  return ChannelAccess{ChannelAccess::Dm{std::move(id)}};
}

}  // namespace

Access<ChannelAccess> verify_channel_access(Connection& conn, std::string_view channel_id,
                                            std::string_view user_id) {
  // The server channel and the user's membership of its server, in one statement.
  auto server = conn.query_optional<std::string, bool>(
      "SELECT c.server_id, EXISTS (SELECT 1 FROM memberships m WHERE m.user_id = ?2 AND m.server_id = c.server_id) "
      "FROM channels c WHERE c.id = ?1",
      channel_id, user_id);
  // The outer result is empty when the statement failed, the inner optional when no channel has
  // the id. A channel whose server the user has not joined still gives a row, with `member` false.
  if (!server) return std::unexpected(database_failure(server.error().message));
  if (!*server) return check_dm_participation(conn, channel_id, user_id);
  auto& [server_id, member] = **server;
  if (!member) return std::unexpected(AccessError{Refusal::Kind::forbidden, "Not a member of this server"});
  return ChannelAccess{ChannelAccess::Server{std::move(server_id)}};
}

Access<ChannelAccess> verify_channel_access(Pool& pool, std::string_view channel_id,
                                            std::string_view user_id) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(database_failure(conn.error().message));
  return verify_channel_access(*conn, channel_id, user_id);
}

Access<ChannelAccess> verify_channel_access_with_permission(Pool& pool, std::string_view channel_id,
                                                            std::string_view user_id,
                                                            std::optional<Permissions> mask) {
  auto access = verify_channel_access(pool, channel_id, user_id);
  // A refusal and a call without a mask both leave here, so `access` holds a value wherever it is
  // dereferenced below.
  if (!access || !mask) return access;
  if (const std::string* server_id = access->server_id()) {
    auto allowed = require_channel_permission(pool, user_id, *server_id, channel_id, *mask);
    if (!allowed) return std::unexpected(std::move(allowed.error()));
  }
  return access;
}

}  // namespace tovik::db
