#pragma once

// Channel access checks for actions addressed to a channel id that may name a server channel or a
// direct conversation. The `channels` table is consulted first; only an id that no server channel
// has is taken for a direct conversation of the user. Read-only, no cache, no transaction.
//
// Argument order everywhere: pool (or connection), channel id, user id[, mask].
//
// Refusals (AccessError, answered unchanged): failed "Database error", forbidden "Not a member of
// this server", not found "Channel not found" (also a conversation between two other users),
// forbidden "This direct message is blocked", and the engine's forbidden "Missing permission" /
// not found "Server not found".

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "server/db/permissions.hpp"

namespace tovik::db {

struct ChannelAccess {
  struct Server {
    std::string server_id;  // from the channel's own row
    bool operator==(const Server&) const = default;
  };
  struct Dm {
    std::string dm_channel_id;  // equal to the checked id
    bool operator==(const Dm&) const = default;
  };

  std::variant<Server, Dm> kind;

  bool is_server() const { return std::holds_alternative<Server>(kind); }
  bool is_dm() const { return std::holds_alternative<Dm>(kind); }
  // The server id for a server channel, nullptr for a direct conversation.
  const std::string* server_id() const;
  bool operator==(const ChannelAccess&) const = default;
};

// Membership of the channel's server (the owner needs a membership row too) or participation in a
// conversation that is not "blocked". No permission is looked at. On a connection the caller holds
// (inside its snapshot or transaction too), or on one taken from the pool for the call.
Access<ChannelAccess> verify_channel_access(Connection& conn, std::string_view channel_id,
                                            std::string_view user_id);
Access<ChannelAccess> verify_channel_access(Pool& pool, std::string_view channel_id,
                                            std::string_view user_id);

// verify_channel_access, then for a server channel and a given mask require_channel_permission on
// the channel's server. The mask is never applied to direct conversations.
Access<ChannelAccess> verify_channel_access_with_permission(Pool& pool, std::string_view channel_id,
                                                            std::string_view user_id,
                                                            std::optional<Permissions> mask);

}  // namespace tovik::db
