// The per-server cache of who may view a channel follows every committed change of roles,
// assignments, memberships, overrides, channels and servers, cascades included, and only those.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/db/channel_viewers.hpp"
#include "server/db/pool.hpp"
#include "server/db/schema.hpp"
#include "tests/db/db_fixture.hpp"
#include "tests/support/seed.hpp"

namespace tovik::db {
namespace {

using testing::expect_ok;

// Server s of "owner" with members ann, bob and cy; the default role lets everybody view and write,
// but channel "deck" is denied to it and allowed to the role "crew", which bob holds.
class ViewerCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pool_ = Pool::create(testing::file_options(dir_.file()));
    expect_ok(schema::init_db(*pool_, {}, "secret", tovik::now()));
    for (const char* user : {"owner", "ann", "bob", "cy"}) seed::user(*pool_, user);
    seed::server(*pool_, "s", "owner");
    for (const char* user : {"ann", "bob", "cy"}) seed::member(*pool_, user, "s");
    seed::channel(*pool_, "deck", "s", {.type = "voice"});
    expect_ok(pool_->execute_batch(R"sql(
      INSERT INTO roles (id, server_id, name, permissions, position, is_default, created_at) VALUES
        ('everyone', 's', 'everyone', 129, 0, 1, '2024-01-01'), ('crew', 's', 'crew', 0, 1, 0, '2024-01-01');
      INSERT INTO member_roles (user_id, server_id, role_id) VALUES ('bob', 's', 'crew');
      INSERT INTO channel_overrides (channel_id, role_id, allow, deny) VALUES
        ('deck', 'everyone', 0, 1), ('deck', 'crew', 1, 0);
    )sql"));
    cache_ = std::make_unique<ViewerCache>(pool_);
  }

  std::vector<std::string> viewers() {
    auto viewers = cache_->viewers_of("s", "deck", {"owner", "ann", "bob", "cy"});
    if (!viewers) ADD_FAILURE() << viewers.error().text;
    return viewers.value_or(std::vector<std::string>{});
  }

  testing::TempDir dir_;
  std::shared_ptr<Pool> pool_;
  std::unique_ptr<ViewerCache> cache_;
};

TEST_F(ViewerCacheTest, FollowsEveryCommittedChangeOfWhoMayView) {
  const struct {
    const char* change;
    const char* sql;
    std::vector<std::string> viewers;
  } steps[] = {
      {"a role given", "INSERT INTO member_roles (user_id, server_id, role_id) VALUES ('ann', 's', 'crew')",
       {"owner", "ann", "bob"}},
      {"a membership ended, its roles going with it", "DELETE FROM memberships WHERE user_id = 'bob'",
       {"owner", "ann"}},
      {"an override changed", "UPDATE channel_overrides SET deny = 0 WHERE role_id = 'everyone'",
       {"owner", "ann", "cy"}},
      {"the default role's permissions", "UPDATE roles SET permissions = 0 WHERE id = 'everyone'",
       {"owner", "ann"}},
      {"a role deleted, its assignments and overrides going with it", "DELETE FROM roles WHERE id = 'crew'",
       {"owner"}},
      {"the default role made administrator", "UPDATE roles SET permissions = 64 WHERE id = 'everyone'",
       {"owner", "ann", "cy"}},
      {"a member joining", "INSERT INTO memberships (user_id, server_id, joined_at) VALUES ('bob', 's', 'x')",
       {"owner", "ann", "bob", "cy"}},
      {"ownership moving", "UPDATE servers SET owner_id = 'cy'", {"ann", "bob", "cy"}},
      {"the server deleted with its channels", "DELETE FROM channels WHERE server_id = 's'; DELETE FROM servers",
       {}},
  };
  ASSERT_EQ(viewers(), (std::vector<std::string>{"owner", "bob"}));
  for (const auto& step : steps) {
    SCOPED_TRACE(step.change);
    expect_ok(pool_->execute_batch(step.sql));
    EXPECT_EQ(viewers(), step.viewers);
  }
}

TEST_F(ViewerCacheTest, ReadsAgainOnlyAfterAWatchedChangeIsCommitted) {
  ASSERT_EQ(viewers(), (std::vector<std::string>{"owner", "bob"}));
  const auto loads = cache_->loads();

  // Other tables change all the time; what is kept stays.
  expect_ok(pool_->execute("INSERT INTO messages (id, channel_id, author_id, content, nonce, sequence, created_at) "
                           "VALUES ('m1', 'deck', 'bob', 'hi', '', 1, 'x')"));
  EXPECT_EQ(viewers(), (std::vector<std::string>{"owner", "bob"}));
  EXPECT_EQ(cache_->loads(), loads);

  // A change still inside its transaction is no change yet; once committed it is read.
  auto tx = begin_immediate(*pool_);
  ASSERT_TRUE(tx) << tx.error().message;
  expect_ok(tx->conn().execute("INSERT INTO member_roles (user_id, server_id, role_id) VALUES ('cy', 's', 'crew')"));
  EXPECT_EQ(viewers(), (std::vector<std::string>{"owner", "bob"}));
  expect_ok(tx->commit());
  EXPECT_EQ(viewers(), (std::vector<std::string>{"owner", "bob", "cy"}));
  EXPECT_EQ(cache_->loads(), loads + 1);

  // One rolled back leaves the answer as it was.
  {
    auto undone = begin_immediate(*pool_);
    ASSERT_TRUE(undone) << undone.error().message;
    expect_ok(undone->conn().execute("DELETE FROM member_roles WHERE user_id = 'bob'"));
  }
  EXPECT_EQ(viewers(), (std::vector<std::string>{"owner", "bob", "cy"}));
}

}  // namespace
}  // namespace tovik::db
