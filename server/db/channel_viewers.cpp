/*
 * Works out which of many candidates may view a channel from two bulk reads, the server's grants
 * and the channel's overrides, and then decides each candidate in memory. channel_viewers does
 * both reads afresh in one snapshot, while ViewerCache keeps them per server as shared immutable
 * copies, filed under the pool's count of watched commits. Both end in viewers_among, which
 * applies may_view to each candidate. The cache's mutex covers its map and counters but is not
 * held during database reads.
 */
#include "server/db/channel_viewers.hpp"

#include <algorithm>
#include <tuple>
#include <utility>

#include "server/db/pool.hpp"

namespace tovik::db {

namespace {

AccessError failed(const Error& error) { return database_failure(error.message); }

// The same steps as get_channel_permissions for one user, on what was read for all of them.
bool may_view(const ServerGrants& grants, const ChannelOverrides& overrides, std::string_view user_id) {
  // Needs owner_id to be set, which viewers_among checks first. The owner passes before the
  // membership lookup, so he needs no membership row here.
  if (user_id == *grants.owner_id) return true;
  const auto member = grants.members.find(user_id);
  if (member == grants.members.end()) return false;
  const auto& [server_set, assigned_roles] = member->second;
  // Comes before the overrides are looked at, so a deny in the channel cannot hide it from an
  // administrator.
  if (holds_any(server_set, ADMINISTRATOR)) return true;
  // The bits of all his roles are joined before they are applied once, so the order of the roles
  // does not matter. If one role allows a bit and another denies it, the bit is in both sets and
  // apply_channel_overrides settles it.
  OverrideBits bits;
  const auto apply = [&](std::string_view role_id) {
    if (const auto found = overrides.find(role_id); found != overrides.end()) {
      bits.allow |= found->second.allow;
      bits.deny |= found->second.deny;
    }
  };
  for (const auto& role_id : assigned_roles) apply(role_id);
  if (grants.default_role_id) apply(*grants.default_role_id);
  return holds_any(apply_channel_overrides(server_set, bits.allow, bits.deny), VIEW_CHANNEL);
}

}  // namespace

Access<ServerGrants> load_server_grants(Connection& conn, std::string_view server_id) {
  ServerGrants grants;
  auto owner = conn.query_optional<std::string>("SELECT owner_id FROM servers WHERE id = ?", server_id);
  if (!owner) return std::unexpected(failed(owner.error()));
  // A missing server is not an error: the grants come back without an owner, and viewers_among
  // then gives nobody.
  if (!*owner) return grants;
  grants.owner_id = std::move(**owner);

  auto default_role = conn.query_optional<std::string, std::int64_t>(
      "SELECT id, permissions FROM roles WHERE server_id = ? AND is_default = 1", server_id);
  if (!default_role) return std::unexpected(failed(default_role.error()));
  // The starting set of every member: the default role's permissions, or this constant when the
  // server has no default role.
  Permissions base = NO_DEFAULT_ROLE_PERMISSIONS;
  if (*default_role) {
    grants.default_role_id = std::move(std::get<0>(**default_role));
    base = std::get<1>(**default_role);
  }

  auto members = conn.query("SELECT user_id FROM memberships WHERE server_id = ?", server_id);
  if (!members) return std::unexpected(failed(members.error()));
  while (true) {
    auto more = members->step();
    if (!more) return std::unexpected(failed(more.error()));
    if (!*more) break;
    // The members have to be in the map before the role assignments are read, because the loop
    // below only adds to members it finds.
    grants.members.emplace(members->get<std::string>(0), ServerGrants::Member{base, {}});
  }

  // A role the assignment names but that no longer exists grants nothing, as in get_permissions.
  auto assigned = conn.query(
      "SELECT mr.user_id, mr.role_id, r.permissions FROM member_roles mr LEFT JOIN roles r ON r.id = mr.role_id "
      "WHERE mr.server_id = ?",
      server_id);
  if (!assigned) return std::unexpected(failed(assigned.error()));
  while (true) {
    auto more = assigned->step();
    if (!more) return std::unexpected(failed(more.error()));
    if (!*more) break;
    const auto member = grants.members.find(assigned->column_text_view(0));
    // An assignment left for a user without a membership is skipped, so it cannot make him a
    // member.
    if (member == grants.members.end()) continue;
    // Roles add up: a base of 1 with roles of 2 and 4 gives 7. For a role that no longer exists
    // the join yields NULL, which counts as 0, yet its id is still kept for the override lookup.
    member->second.server_set |= assigned->get<std::optional<std::int64_t>>(2).value_or(0);
    member->second.assigned_roles.push_back(assigned->get<std::string>(1));
  }
  // Done once all roles are joined, since the administrator bit may come from any one of them.
  for (auto& [id, member] : grants.members) member.server_set = apply_administrator(member.server_set);
  return grants;
}

Access<ChannelOverrides> load_channel_overrides(Connection& conn, std::string_view channel_id) {
  auto rows = conn.query("SELECT role_id, allow, deny FROM channel_overrides WHERE channel_id = ?", channel_id);
  if (!rows) return std::unexpected(failed(rows.error()));
  ChannelOverrides overrides;
  while (true) {
    auto more = rows->step();
    if (!more) return std::unexpected(failed(more.error()));
    if (!*more) break;
    // The first row of a role creates an empty entry; further rows for the same role are merged
    // into it and do not replace it.
    auto& bits = overrides[rows->get<std::string>(0)];
    bits.allow |= rows->get<std::int64_t>(1);
    bits.deny |= rows->get<std::int64_t>(2);
  }
  return overrides;
}

std::vector<std::string> viewers_among(const ServerGrants& grants, const ChannelOverrides& overrides,
                                       std::vector<std::string> candidates) {
  if (!grants.owner_id) return {};
  // Removes in place, so the remaining candidates keep their order, and one named twice stays
  // twice.
  std::erase_if(candidates, [&](const std::string& user_id) { return !may_view(grants, overrides, user_id); });
  return candidates;
}

Access<std::vector<std::string>> channel_viewers(Connection& conn, std::string_view server_id,
                                                 std::string_view channel_id, std::vector<std::string> candidates) {
  if (candidates.empty()) return candidates;
  // Holds both reads to one state of the database. Without it a commit between them could pair old
  // roles with new overrides.
  ReadSnapshot snapshot(conn);
  auto grants = load_server_grants(conn, server_id);
  if (!grants) return std::unexpected(std::move(grants.error()));
  auto overrides = load_channel_overrides(conn, channel_id);
  if (!overrides) return std::unexpected(std::move(overrides.error()));
  return viewers_among(*grants, *overrides, std::move(candidates));
}

// The capacity is raised to at least 1, because keep would otherwise look for an entry to evict in
// an empty map.
ViewerCache::ViewerCache(std::shared_ptr<Pool> pool, std::size_t capacity)
    : pool_(std::move(pool)), capacity_(std::max<std::size_t>(capacity, 1)) {
  // Every table the grants and overrides are read from (channels: their overrides go with them).
  pool_->watch_tables({"servers", "channels", "roles", "member_roles", "memberships", "channel_overrides"});
}

Access<std::vector<std::string>> ViewerCache::viewers_of(std::string_view server_id, std::string_view channel_id,
                                                         std::vector<std::string> candidates) {
  if (candidates.empty()) return candidates;
  // Taken before anything is read: a copy read after a commit that this count misses is kept under
  // an older count, and so never trusted once the commit is counted.
  const std::uint64_t commits = pool_->watched_commits();
  std::shared_ptr<const ServerGrants> grants;
  std::shared_ptr<const ChannelOverrides> overrides;
  {
    // Held for the lookup only. The copied shared pointers keep the grants and overrides alive if
    // another thread evicts or replaces the entry while they are in use.
    const std::lock_guard lock(mutex_);
    if (auto found = servers_.find(server_id); found != servers_.end() && found->second.commits == commits) {
      found->second.last_used = ++uses_;
      grants = found->second.grants;
      if (auto channel = found->second.channels.find(channel_id); channel != found->second.channels.end()) {
        overrides = channel->second;
      }
    }
  }
  // Reads only what is lacking: for a known server and a channel not asked about before, the
  // grants are reused and just the overrides are loaded. Any failure returns before keep, so
  // nothing partial is stored.
  if (!grants || !overrides) {
    auto conn = pool_->acquire();
    if (!conn) return std::unexpected(failed(conn.error()));
    ReadSnapshot snapshot(*conn);
    if (!grants) {
      auto loaded = load_server_grants(*conn, server_id);
      if (!loaded) return std::unexpected(std::move(loaded.error()));
      grants = std::make_shared<const ServerGrants>(std::move(*loaded));
    }
    if (!overrides) {
      auto loaded = load_channel_overrides(*conn, channel_id);
      if (!loaded) return std::unexpected(std::move(loaded.error()));
      overrides = std::make_shared<const ChannelOverrides>(std::move(*loaded));
    }
    keep(server_id, commits, grants, channel_id, overrides);
  }
  return viewers_among(*grants, *overrides, std::move(candidates));
}

void ViewerCache::keep(std::string_view server_id, std::uint64_t commits, std::shared_ptr<const ServerGrants> grants,
                       std::string_view channel_id, std::shared_ptr<const ChannelOverrides> overrides) {
  const std::lock_guard lock(mutex_);
  // Counts completed reads that reach this point, so loading grants and overrides together adds 1
  // and a failed read adds nothing.
  loads_ += 1;
  auto found = servers_.find(server_id);
  if (found == servers_.end()) {
    // Room is made only for a server not yet in the map. The search goes over all entries, at most
    // `capacity` of them.
    if (servers_.size() >= capacity_) {
      servers_.erase(std::ranges::min_element(servers_, {}, [](const auto& entry) { return entry.second.last_used; }));
    }
    found = servers_.emplace(std::string(server_id), Entry{}).first;
  }
  Entry& entry = found->second;
  // A reader that started at count 5 and ends after one that kept count 6 leaves the entry alone;
  // its caller still answers from the copies it read itself.
  if (entry.grants && entry.commits > commits) return;  // another reader kept a newer copy meanwhile
  // A different count replaces the whole entry, which also drops the overrides of other channels
  // read under the old one. With an equal count the entry stays and only gains this channel. The
  // test of `grants` catches a new entry, whose count of 0 may equal the real one.
  if (!entry.grants || entry.commits != commits) entry = Entry{commits, 0, std::move(grants), {}};
  entry.last_used = ++uses_;
  entry.channels.insert_or_assign(std::string(channel_id), std::move(overrides));
}

std::uint64_t ViewerCache::loads() const {
  const std::lock_guard lock(mutex_);
  return loads_;
}

}  // namespace tovik::db
