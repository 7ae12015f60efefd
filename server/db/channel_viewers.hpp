#pragma once

// Who of a server's members may view one of its channels, for many members at once: for each of
// them the engine's own answer to require_channel_permission(member, server, channel, VIEW_CHANNEL)
// (permissions.hpp), but with the server's owner, default role, memberships and assigned roles and
// the channel's overrides read once instead of seven statements per member. The fan-out of voice,
// stream and override events asks it about the members the broker lists.
//
//   auto viewers = db::channel_viewers(conn, server_id, channel_id, candidates);   // read afresh
//
//   db::ViewerCache cache(pool);                                                   // kept per server
//   auto viewers = cache.viewers_of(server_id, channel_id, candidates);
//
// Both give the candidates who may view the channel, in their order. A candidate who is neither the
// owner nor a member, or any candidate of a server that does not exist, is left out, as the check
// of each alone would refuse him. The cache keeps what it read of a server (and of each of its
// channels' overrides) until a commit of this process changes a server, channel, role, role
// assignment, membership or override anywhere (Pool::watch_tables); then it reads again.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/base/text_map.hpp"
#include "server/db/permissions.hpp"

namespace tovik::db {

class Connection;
class Pool;

// What decides every member's rights in one server, as read together.
struct ServerGrants {
  struct Member {
    Permissions server_set = 0;              // the server-level set, ALL_PERMISSIONS for administrators
    std::vector<std::string> assigned_roles;  // whose overrides apply to him besides the default role's
  };

  std::optional<std::string> owner_id;  // nothing: the server does not exist
  std::optional<std::string> default_role_id;
  TextMap<Member> members;
};

// One channel's overrides, by role.
using ChannelOverrides = TextMap<OverrideBits>;

// The reads behind it; failures are "Database error".
Access<ServerGrants> load_server_grants(Connection& conn, std::string_view server_id);
Access<ChannelOverrides> load_channel_overrides(Connection& conn, std::string_view channel_id);

// The candidates who hold VIEW_CHANNEL in the channel of those overrides, in their order.
std::vector<std::string> viewers_among(const ServerGrants& grants, const ChannelOverrides& overrides,
                                       std::vector<std::string> candidates);

// Reads the server's grants and the channel's overrides in one snapshot and picks the viewers.
Access<std::vector<std::string>> channel_viewers(Connection& conn, std::string_view server_id,
                                                 std::string_view channel_id, std::vector<std::string> candidates);

// The grants of the servers asked about lately and the overrides of their channels asked about,
// each trusted while no watched commit has happened since it was read. At most `capacity` servers;
// the one asked about longest ago goes first. Safe to share between threads.
class ViewerCache {
 public:
  // Starts watching the tables the grants and overrides are read from.
  explicit ViewerCache(std::shared_ptr<Pool> pool, std::size_t capacity = 64);

  Access<std::vector<std::string>> viewers_of(std::string_view server_id, std::string_view channel_id,
                                              std::vector<std::string> candidates);

  // Times the cache has read the database so far (a server's grants, a channel's overrides or both).
  std::uint64_t loads() const;

 private:
  struct Entry {
    std::uint64_t commits = 0;  // the watched commits counted before it was read
    std::uint64_t last_used = 0;
    std::shared_ptr<const ServerGrants> grants;
    TextMap<std::shared_ptr<const ChannelOverrides>> channels;
  };
  void keep(std::string_view server_id, std::uint64_t commits, std::shared_ptr<const ServerGrants> grants,
            std::string_view channel_id, std::shared_ptr<const ChannelOverrides> overrides);

  std::shared_ptr<Pool> pool_;
  std::size_t capacity_;
  mutable std::mutex mutex_;
  TextMap<Entry> servers_;
  std::uint64_t uses_ = 0;
  std::uint64_t loads_ = 0;
};

}  // namespace tovik::db
