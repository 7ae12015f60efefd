// The permission engine, the visible-channel list, hidden roles and the channel access checks over
// one small database: each row names the caller, the place and the expected bits or refusal.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>
#include <string>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "server/db/channel_access.hpp"
#include "server/db/channel_viewers.hpp"
#include "server/db/permissions.hpp"
#include "server/db/pool.hpp"
#include "server/db/schema.hpp"
#include "server/http/refusal.hpp"
#include "tests/support/seed.hpp"
#include "tests/support/server_process.hpp"

namespace tovik::db {
namespace {

// Server "s1" (owner "owner"; default role "s1-everyone" with 129 = VIEW_CHANNEL | SEND_MESSAGES):
//   roles    admin (ADMINISTRATOR, position 5), mod (MANAGE_ROLES | KICK_MEMBERS, 4),
//            helper (MANAGE_MESSAGES, 3), secret (0, 2), chan (MANAGE_CHANNELS, 1),
//            sunk (MENTION_EVERYONE, -2)
//   members  admin:{admin} mod:{mod} helper:{helper} multi:{helper, chan} plain:{} sunk:{sunk}
//            insider:{secret}
//   channels general: no overrides
//            private: default denies VIEW, secret allows VIEW
//            quiet:   default allows SEND, chan denies SEND and allows VIEW, helper denies VIEW
//            locked:  admin denies everything
//            stray:   an override of s2's role "boost" allowing MANAGE_SERVER
// Server "s2" (owner "owner"): no default role; "plain" holds boost (0, 1), whose override allows
//   SEND in channel "talk"; "bare" is a member without roles.
// Server "s3" (owner "owner"): the default role carries ADMINISTRATOR; channel "closed" denies
//   VIEW to it; member "plain".
// Direct conversations: dm-open (plain, mod, accepted), dm-pending (plain, helper), dm-blocked
//   (plain, sunk, blocked).
void seed_rows(Pool& pool) {
  const std::pair<const char*, const char*> users[] = {
      {"owner", "Owner"}, {"admin", "Admin"}, {"mod", "Mod"},         {"helper", "Helper"}, {"multi", "Multi"},
      {"plain", "Plain"}, {"sunk", "Sunk"},   {"insider", "Insider"}, {"bare", "Bare"},     {"stranger", "Stranger"}};
  for (const auto& [id, name] : users) seed::user(pool, id, {.display_name = name});
  seed::server(pool, "s1", "owner", {.name = "One"});
  seed::server(pool, "s2", "owner", {.name = "Two"});
  seed::server(pool, "s3", "owner", {.name = "Three"});
  const struct {
    const char* user;
    const char* server;
    std::int64_t position;
  } members[] = {{"admin", "s1", 0}, {"mod", "s1", 0},   {"helper", "s1", 0},  {"multi", "s1", 0},
                 {"plain", "s1", 0}, {"sunk", "s1", 0},  {"insider", "s1", 0}, {"plain", "s2", 1},
                 {"bare", "s2", 0},  {"plain", "s3", 2}};
  for (const auto& [user, server, position] : members) seed::member(pool, user, server, {.position = position});
  const std::pair<const char*, const char*> channels[] = {{"general", "s1"}, {"private", "s1"}, {"quiet", "s1"},
                                                          {"locked", "s1"},  {"stray", "s1"},   {"talk", "s2"},
                                                          {"closed", "s3"}};
  for (const auto& [id, server] : channels) seed::channel(pool, id, server);
}

constexpr std::string_view kFixture = R"sql(
INSERT INTO roles (id, server_id, name, permissions, position, is_default, created_at) VALUES
  ('s1-everyone', 's1', 'everyone', 129, 0, 1, '2024-01-01T00:00:00+00:00'),
  ('admin', 's1', 'admin', 64, 5, 0, '2024-01-01T00:00:00+00:00'),
  ('mod', 's1', 'mod', 24, 4, 0, '2024-01-01T00:00:00+00:00'),
  ('helper', 's1', 'helper', 4, 3, 0, '2024-01-01T00:00:00+00:00'),
  ('secret', 's1', 'secret', 0, 2, 0, '2024-01-01T00:00:00+00:00'),
  ('chan', 's1', 'chan', 2, 1, 0, '2024-01-01T00:00:00+00:00'),
  ('sunk', 's1', 'sunk', 1024, -2, 0, '2024-01-01T00:00:00+00:00'),
  ('boost', 's2', 'boost', 0, 1, 0, '2024-01-01T00:00:00+00:00'),
  ('s3-everyone', 's3', 'everyone', 65, 0, 1, '2024-01-01T00:00:00+00:00');
INSERT INTO member_roles (user_id, server_id, role_id) VALUES
  ('admin', 's1', 'admin'), ('mod', 's1', 'mod'), ('helper', 's1', 'helper'),
  ('multi', 's1', 'helper'), ('multi', 's1', 'chan'), ('sunk', 's1', 'sunk'),
  ('insider', 's1', 'secret'), ('plain', 's2', 'boost');
INSERT INTO channel_overrides (channel_id, role_id, allow, deny) VALUES
  ('private', 's1-everyone', 0, 1), ('private', 'secret', 1, 0),
  ('quiet', 's1-everyone', 128, 0), ('quiet', 'chan', 1, 128), ('quiet', 'helper', 0, 1),
  ('locked', 'admin', 0, 16383),
  ('stray', 'boost', 32, 0),
  ('talk', 'boost', 128, 0),
  ('closed', 's3-everyone', 0, 1);
INSERT INTO dm_channels (id, user1_id, user2_id, created_at, status) VALUES
  ('dm-open', 'mod', 'plain', '2024-01-01T00:00:00+00:00', 'accepted'),
  ('dm-pending', 'helper', 'plain', '2024-01-01T00:00:00+00:00', 'pending'),
  ('dm-blocked', 'plain', 'sunk', '2024-01-01T00:00:00+00:00', 'blocked');
)sql";

const AccessError kNotFound{Refusal::Kind::not_found, "Server not found"};
const AccessError kNotMember{Refusal::Kind::forbidden, "Not a member of this server"};
const AccessError kMissing{Refusal::Kind::forbidden, "Missing permission"};
const AccessError kNoChannel{Refusal::Kind::not_found, "Channel not found"};
const AccessError kBlocked{Refusal::Kind::forbidden, "This direct message is blocked"};

class PermissionEngine : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::make_unique<test::TempDir>();
    Options options;
    options.path = (dir_->path() / "engine.db").string();
    options.create_if_missing = true;
    pool_ = Pool::create(options);
    auto schema = schema::init_db(*pool_, {}, "engine-test-secret", tovik::now());
    ASSERT_TRUE(schema) << schema.error().message;
    seed_rows(*pool_);
    auto loaded = pool_->execute_batch(kFixture);
    ASSERT_TRUE(loaded) << loaded.error().message;
  }
  static void TearDownTestSuite() {
    pool_.reset();
    dir_.reset();
  }

  static Pool& pool() { return *pool_; }
  static std::shared_ptr<Pool> pool_shared() { return pool_; }

 private:
  static inline std::unique_ptr<test::TempDir> dir_;
  static inline std::shared_ptr<Pool> pool_;
};

template <class T>
std::string describe(const Access<T>& result) {
  if (!result) return std::to_string(http::refusal_status(result.error().kind)) + " " + result.error().text;
  if constexpr (std::is_void_v<T>) {
    return "ok";
  } else if constexpr (std::is_same_v<T, ServerPermissions>) {
    return std::to_string(result->permissions) + " @" + std::to_string(result->highest_position);
  } else {
    return std::to_string(*result);
  }
}

struct ServerRow {
  std::string user;
  std::string server;
  Access<ServerPermissions> expected;
};

TEST_F(PermissionEngine, ServerLevelSetAndHighestPosition) {
  const std::vector<ServerRow> rows = {
      // The owner needs no membership and stands above every role.
      {"owner", "s1", ServerPermissions{16383, OWNER_POSITION}},
      {"owner", "s2", ServerPermissions{16383, OWNER_POSITION}},
      // An administrator holds everything but keeps his own position.
      {"admin", "s1", ServerPermissions{16383, 5}},
      // The default role alone; roles add up by union.
      {"plain", "s1", ServerPermissions{129, 0}},
      {"mod", "s1", ServerPermissions{129 | 24, 4}},
      {"multi", "s1", ServerPermissions{129 | 4 | 2, 3}},
      // Negative positions never go below 0.
      {"sunk", "s1", ServerPermissions{129 | 1024, 0}},
      // Without a default role the base set is VIEW_CHANNEL alone.
      {"bare", "s2", ServerPermissions{1, 0}},
      {"plain", "s2", ServerPermissions{1, 1}},
      // A default role carrying ADMINISTRATOR makes every member an administrator.
      {"plain", "s3", ServerPermissions{16383, 0}},
      {"stranger", "s1", std::unexpected(kNotMember)},
      {"owner", "nowhere", std::unexpected(kNotFound)},
      {"plain", "nowhere", std::unexpected(kNotFound)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.user + " in " + row.server);
    const auto result = get_permissions(pool(), row.user, row.server);
    EXPECT_EQ(describe(result), describe(row.expected));
    const auto position = get_highest_position(pool(), row.user, row.server);
    if (row.expected) {
      EXPECT_EQ(describe(position), std::to_string(row.expected->highest_position));
    } else {
      EXPECT_EQ(describe(position), describe(row.expected));
    }
  }
}

struct RequireRow {
  std::string user;
  std::string server;
  Permissions mask;
  Access<void> expected;
};

TEST_F(PermissionEngine, RequirePermissionAcceptsAnyBitOfTheMask) {
  const std::vector<RequireRow> rows = {
      {"plain", "s1", CREATE_INVITE | MANAGE_SERVER, std::unexpected(kMissing)},
      {"plain", "s1", SEND_MESSAGES | MANAGE_SERVER, {}},
      {"mod", "s1", KICK_MEMBERS, {}},
      {"mod", "s1", MANAGE_SERVER, std::unexpected(kMissing)},
      {"admin", "s1", MANAGE_SOUNDBOARD, {}},
      // A mask of 0 refuses everybody, the owner included.
      {"owner", "s1", 0, std::unexpected(kMissing)},
      {"stranger", "s1", VIEW_CHANNEL, std::unexpected(kNotMember)},
      {"plain", "nowhere", VIEW_CHANNEL, std::unexpected(kNotFound)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.user + " mask " + std::to_string(row.mask));
    EXPECT_EQ(describe(require_permission(pool(), row.user, row.server, row.mask)), describe(row.expected));
  }
}

struct ChannelRow {
  std::string user;
  std::string server;
  std::string channel;
  Access<Permissions> expected;
};

TEST_F(PermissionEngine, ChannelSetAppliesDeniesBeforeAllows) {
  const std::vector<ChannelRow> rows = {
      {"plain", "s1", "general", 129},
      // Default role denies VIEW; only the holder of an allowing role sees the channel.
      {"plain", "s1", "private", 128},
      {"insider", "s1", "private", 129},
      // An allow on one held role beats a deny on another, whichever role carries which.
      {"multi", "s1", "quiet", (135 & ~(128 | 1)) | 128 | 1},
      {"helper", "s1", "quiet", (133 & ~1) | 128},
      // Overrides of roles the user does not hold change nothing.
      {"mod", "s1", "quiet", 129 | 24},
      {"plain", "s1", "stray", 129},
      // An override can grant a bit no role grants at server level.
      {"plain", "s2", "talk", 1 | 128},
      {"bare", "s2", "talk", 1},
      // Owner and administrators are never restricted by overrides.
      {"owner", "s1", "private", 16383},
      {"admin", "s1", "locked", 16383},
      {"plain", "s3", "closed", 16383},
      {"stranger", "s1", "general", std::unexpected(kNotMember)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.user + " in " + row.channel);
    EXPECT_EQ(describe(get_channel_permissions(pool(), row.user, row.server, row.channel)),
              describe(row.expected));
  }
  EXPECT_EQ(describe(require_channel_permission(pool(), "plain", "s1", "private", VIEW_CHANNEL)),
            describe(Access<void>(std::unexpected(kMissing))));
  EXPECT_TRUE(require_channel_permission(pool(), "insider", "s1", "private", VIEW_CHANNEL));
}

std::vector<std::string> sorted(std::vector<std::string> ids) {
  std::sort(ids.begin(), ids.end());
  return ids;
}

TEST_F(PermissionEngine, VisibleChannelsMatchTheChannelSets) {
  const std::vector<std::string> all_s1 = {"general", "locked", "private", "quiet", "stray"};
  struct Row {
    std::string user;
    std::string server;
    std::vector<std::string> expected;
  };
  const std::vector<Row> rows = {
      {"owner", "s1", all_s1},
      {"admin", "s1", all_s1},
      {"plain", "s1", {"general", "locked", "quiet", "stray"}},
      {"insider", "s1", all_s1},
      {"helper", "s1", {"general", "locked", "stray"}},
      {"multi", "s1", {"general", "locked", "quiet", "stray"}},
      {"bare", "s2", {"talk"}},
      {"plain", "s3", {"closed"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.user + " in " + row.server);
    auto visible = get_visible_channels(pool(), row.user, row.server);
    ASSERT_TRUE(visible) << visible.error().text;
    EXPECT_EQ(sorted(*visible), row.expected);
    for (const auto& channel : all_s1) {
      if (row.server != "s1") break;
      const bool listed = std::ranges::find(*visible, channel) != visible->end();
      EXPECT_EQ(listed, bool(require_channel_permission(pool(), row.user, "s1", channel, VIEW_CHANNEL)))
          << channel;
    }
  }
  EXPECT_EQ(get_visible_channels(pool(), "stranger", "s1").error(), kNotMember);
  EXPECT_EQ(get_visible_channels(pool(), "plain", "nowhere").error(), kNotFound);
}

TEST_F(PermissionEngine, HiddenRolesAreThoseOpeningOnlyInvisibleChannels) {
  // "secret" opens only "private"; "chan" and "helper" touch VIEW on "quiet".
  struct Row {
    std::string user;
    std::unordered_set<std::string> expected;
  };
  const std::vector<Row> rows = {
      {"plain", {"secret"}},
      {"insider", {}},
      // "helper" cannot see "quiet" or "private": both of those roles' view overrides are invisible.
      {"helper", {"secret", "chan", "helper"}},
      {"multi", {"secret"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.user);
    auto hidden = get_hidden_role_ids_for_user(pool(), row.user, "s1");
    ASSERT_TRUE(hidden) << hidden.error().text;
    EXPECT_EQ(*hidden, row.expected);
  }
  // A member who holds a hidden role still sees it.
  EXPECT_TRUE(is_role_shown({"secret"}, {"secret"}, "secret"));
  EXPECT_FALSE(is_role_shown({"secret"}, {"chan"}, "secret"));
  EXPECT_TRUE(is_role_shown({"secret"}, {}, "chan"));
}

struct AccessRow {
  std::string channel;
  std::string user;
  std::optional<Permissions> mask;
  Access<ChannelAccess> expected;
};

std::string describe_access(const Access<ChannelAccess>& result) {
  if (!result) return std::to_string(http::refusal_status(result.error().kind)) + " " + result.error().text;
  if (const auto* server = result->server_id()) return "server " + *server;
  return "dm " + std::get<ChannelAccess::Dm>(result->kind).dm_channel_id;
}

TEST_F(PermissionEngine, ChannelAccessChecks) {
  const ChannelAccess s1{ChannelAccess::Server{"s1"}};
  const std::vector<AccessRow> rows = {
      {"general", "plain", std::nullopt, s1},
      // Membership only: a channel he cannot see still passes without a mask.
      {"private", "plain", std::nullopt, s1},
      {"private", "plain", VIEW_CHANNEL, std::unexpected(kMissing)},
      {"private", "insider", VIEW_CHANNEL, s1},
      // The owner needs a membership row here.
      {"general", "owner", std::nullopt, std::unexpected(kNotMember)},
      {"general", "stranger", VIEW_CHANNEL, std::unexpected(kNotMember)},
      {"nowhere", "plain", std::nullopt, std::unexpected(kNoChannel)},
      // A conversation between two other users is not found.
      {"dm-open", "helper", std::nullopt, std::unexpected(kNoChannel)},
      {"dm-open", "plain", MANAGE_SERVER, ChannelAccess{ChannelAccess::Dm{"dm-open"}}},
      {"dm-pending", "helper", VIEW_CHANNEL, ChannelAccess{ChannelAccess::Dm{"dm-pending"}}},
      {"dm-blocked", "plain", std::nullopt, std::unexpected(kBlocked)},
      {"dm-blocked", "sunk", std::nullopt, std::unexpected(kBlocked)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.user + " on " + row.channel);
    EXPECT_EQ(describe_access(verify_channel_access_with_permission(pool(), row.channel, row.user, row.mask)),
              describe_access(row.expected));
  }
}

struct RankRow {
  std::string actor;
  std::string target;  // a member, or "role:<id>"
  bool allowed;
};

std::int32_t role_position(Pool& pool, const std::string& role_id) {
  return static_cast<std::int32_t>(*pool.query_one<std::int64_t>("SELECT position FROM roles WHERE id = ?", role_id));
}

TEST_F(PermissionEngine, HierarchyForManagingRolesAndKicking) {
  // Acting on a member or a role needs a strictly higher position, unless the actor is the owner.
  const std::vector<RankRow> rows = {
      {"owner", "admin", true},
      {"owner", "role:admin", true},
      {"admin", "mod", true},
      {"mod", "admin", false},
      {"mod", "role:mod", false},       // his own top role
      {"mod", "role:helper", true},
      {"mod", "role:s1-everyone", true},
      {"helper", "multi", false},       // equal highest positions
      {"plain", "sunk", false},         // 0 against a negative role that counts as 0
      {"plain", "role:s1-everyone", false},
      {"admin", "role:admin", false},   // ADMINISTRATOR does not lift the hierarchy
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.actor + " on " + row.target);
    const auto actor = get_highest_position(pool(), row.actor, "s1");
    ASSERT_TRUE(actor);
    std::int32_t target = 0;
    if (row.target.starts_with("role:")) {
      target = role_position(pool(), row.target.substr(5));
    } else {
      auto member = get_highest_position(pool(), row.target, "s1");
      ASSERT_TRUE(member);
      target = *member;
    }
    EXPECT_EQ(outranks(*actor, target), row.allowed);
  }
}

// The viewers of a channel worked out for everybody at once are exactly those whom the check of each
// alone lets view it: owners without a membership, administrators through a role or the default
// role, overrides that deny or allow through the default role or assigned ones, a server without a
// default role, a channel asked about under another server, a server that does not exist, and
// users who are no members at all. Read afresh and through the per-server cache alike.
TEST_F(PermissionEngine, ChannelViewersAreThoseEachMembersOwnCheckLetsThrough) {
  const std::vector<std::string> everybody = {"owner", "admin", "mod",  "helper", "multi",   "plain",
                                              "sunk",  "insider", "bare", "stranger", "nobody"};
  const std::pair<const char*, const char*> places[] = {
      {"s1", "general"}, {"s1", "private"}, {"s1", "quiet"}, {"s1", "locked"}, {"s1", "stray"},
      {"s2", "talk"},    {"s3", "closed"},  {"s1", "talk"},  {"s2", "private"}, {"nowhere", "general"}};
  ViewerCache cache(pool_shared());
  for (const auto& [server, channel] : places) {
    SCOPED_TRACE(std::string(channel) + " in " + server);
    std::vector<std::string> one_by_one;
    for (const auto& user : everybody) {
      if (require_channel_permission(pool(), user, server, channel, VIEW_CHANNEL)) one_by_one.push_back(user);
    }
    auto conn = pool().acquire();
    ASSERT_TRUE(conn);
    const auto at_once = channel_viewers(*conn, server, channel, everybody);
    ASSERT_TRUE(at_once) << at_once.error().text;
    EXPECT_EQ(*at_once, one_by_one);
    for (int asked = 0; asked < 2; ++asked) {  // read, then kept
      const auto cached = cache.viewers_of(server, channel, everybody);
      ASSERT_TRUE(cached) << cached.error().text;
      EXPECT_EQ(*cached, one_by_one);
    }
  }
  EXPECT_EQ(cache.loads(), std::size(places));
}

// On a held connection the checks read inside the caller's transaction; on the pool they read the
// last committed state.
TEST_F(PermissionEngine, ChecksOnAHeldConnectionSeeItsTransaction) {
  auto tx = begin_immediate(pool());
  ASSERT_TRUE(tx) << tx.error().message;
  ASSERT_TRUE(tx->conn().execute("INSERT INTO member_roles (user_id, server_id, role_id) VALUES ('plain', 's1', 'mod')"));
  const auto idle = pool().idle_connections();

  EXPECT_EQ(describe(require_permission(tx->conn(), "plain", "s1", KICK_MEMBERS)), "ok");
  EXPECT_EQ(describe(get_highest_position(tx->conn(), "plain", "s1")), "4");
  EXPECT_EQ(describe(get_channel_permissions(tx->conn(), "plain", "s1", "general")), std::to_string(129 | 24));
  auto visible = get_visible_channels(tx->conn(), "plain", "s1");
  ASSERT_TRUE(visible);
  EXPECT_EQ(visible->size(), 4u);  // all but "private"
  EXPECT_EQ(pool().idle_connections(), idle);  // no other connection was taken

  EXPECT_EQ(describe(require_permission(pool(), "plain", "s1", KICK_MEMBERS)), describe(Access<void>(std::unexpected(kMissing))));
}

TEST(PermissionRules, GrantAndOverrideBits) {
  EXPECT_TRUE(is_valid_permission_set(0));
  EXPECT_TRUE(is_valid_permission_set(16383));
  EXPECT_FALSE(is_valid_permission_set(16384));
  EXPECT_FALSE(is_valid_permission_set(-1));
  EXPECT_TRUE(is_subset_of(MANAGE_CHANNELS, MANAGE_ROLES | MANAGE_CHANNELS));
  EXPECT_FALSE(is_subset_of(MANAGE_MESSAGES, MANAGE_ROLES | MANAGE_CHANNELS));
  // Replacing an override that denies MENTION_EVERYONE touches that bit as well.
  EXPECT_EQ(override_change_bits(0, MENTION_EVERYONE, VIEW_CHANNEL, 0), VIEW_CHANNEL | MENTION_EVERYONE);
}

}  // namespace
}  // namespace tovik::db
