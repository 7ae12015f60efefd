/*
 * Checks the memory of user records that stored_user and stored_token_version answer from, over a
 * real database file made anew for each test. Tests change rows by two routes: through UserChange
 * and TokenRevocation, whose effect the next read must show, or with plain SQL on the pool, which
 * the memory does not notice. The second route is how a test tells a remembered answer from one
 * read out of the table.
 */
#include "server/auth/remembered_users.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "server/db/pool.hpp"

namespace tovik::auth {
namespace {

class RememberedUsersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    // The random suffix keeps runs that share the temporary directory from opening each other's
    // database.
    dir_ = std::filesystem::temp_directory_path() / ("tovik-remembered-test-" + std::to_string(random()));
    std::filesystem::create_directories(dir_);
    db::Options options;
    options.path = (dir_ / "test.db").string();
    options.create_if_missing = true;
    state_.db = db::Pool::create(options);
    state_.remembered_users = std::make_shared<RememberedUsers>();
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs without the
    // table. The row u1 takes its token_version from the default, 0.
    ASSERT_TRUE(state_.db->execute_batch(
        "CREATE TABLE users (id TEXT PRIMARY KEY, username TEXT NOT NULL, display_name TEXT NOT NULL, avatar TEXT,"
        " header TEXT, status_text TEXT, email TEXT, email_verified INTEGER NOT NULL DEFAULT 0,"
        " created_at TEXT NOT NULL, token_version INTEGER NOT NULL DEFAULT 0);"
        "INSERT INTO users (id, username, display_name, created_at) VALUES "
        "('u1', 'alice', 'Alice', '2024-01-01T00:00:00+00:00');"));
  }
  void TearDown() override {
    // The fixture lets go of its pool before the directory that holds the database file is
    // removed.
    state_.db.reset();
    std::filesystem::remove_all(dir_);
  }

  // The outer layer of the result says whether the read worked, the inner one whether there is
  // such a user. Both are tested before the value is taken.
  std::string display_name() {
    auto user = stored_user(state_, "u1");
    EXPECT_TRUE(user && *user);
    return user && *user ? (*user)->display_name : "";
  }
  std::int64_t token_version() {
    auto version = stored_token_version(state_, "u1");
    EXPECT_TRUE(version && *version);
    return version && *version ? **version : -1;
  }

  AppState state_;
  std::filesystem::path dir_;
};

// Every shape of change, once it is over, is what the next read sees, though the record was
// remembered before (a write that bypasses UserChange is not seen, which shows it was); a change
// rolled back leaves what was remembered.
TEST_F(RememberedUsersTest, ChangesReachTheNextReadWhereverTheyRun) {
  struct Case {
    const char* what;
    void (*change)(const AppState& state);
    const char* display_name;
    std::int64_t version_raise;
  };
  // The cases run in this order on one row, so each starts from what the one before left. The
  // rollback case expects "Ali" because the committed transaction stored it.
  const Case cases[] = {
      {"on the pool",
       [](const AppState& state) { ASSERT_TRUE(UserChange(state, "u1").set(*state.db, "display_name = ?", "Alicia")); },
       "Alicia", 0},
      {"in a committed transaction",
       [](const AppState& state) {
         // Declared before the transaction, the change is destroyed after it, since locals go in
         // reverse order. It is over only once the commit or rollback is.
         UserChange change(state, "u1");
         auto tx = db::begin_immediate(*state.db);
         ASSERT_TRUE(tx);
         ASSERT_EQ(change.set(tx->conn(), "display_name = ?, status_text = ?", "Ali", "here").value_or(0), 1);
         ASSERT_TRUE(tx->commit());
       },
       "Ali", 0},
      {"in a transaction rolled back",
       [](const AppState& state) {
         UserChange change(state, "u1");
         auto tx = db::begin_immediate(*state.db);
         ASSERT_TRUE(tx);
         ASSERT_TRUE(change.set(tx->conn(), "display_name = ?", "Never"));
       },
       "Ali", 0},
      {"with a raise of the token version",
       [](const AppState& state) {
         TokenRevocation revocation(state, "u1");
         ASSERT_TRUE(revocation.raise(*state.db, "display_name = ?", "Deleted User"));
       },
       "Deleted User", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string before = display_name();
    const std::int64_t version = token_version();
    // From version 0 the row goes to 100, while both reads must still say 0.
    ASSERT_TRUE(state_.db->execute("UPDATE users SET display_name = 'unseen', token_version = token_version + 100"));
    EXPECT_EQ(display_name(), before);
    EXPECT_EQ(token_version(), version);
    // Puts the row back, 100 to 0, so that a read of the table after the change finds only what
    // the change did.
    ASSERT_TRUE(state_.db->execute("UPDATE users SET display_name = ?, token_version = token_version - 100", before));
    c.change(state_);
    EXPECT_EQ(display_name(), c.display_name);
    EXPECT_EQ(token_version(), version + c.version_raise);
  }
}

TEST_F(RememberedUsersTest, NoSuchUserIsNotRemembered) {
  const auto missing = stored_user(state_, "u2");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  const auto missing_version = stored_token_version(state_, "u2");
  ASSERT_TRUE(missing_version);
  EXPECT_FALSE(*missing_version);
  // Plain SQL tells the memory nothing, so u2 is found below only if the two misses above were not
  // kept.
  ASSERT_TRUE(state_.db->execute("INSERT INTO users (id, username, display_name, created_at) VALUES "
                                 "('u2', 'bob', 'Bob', '2024-01-01T00:00:00+00:00')"));
  const auto found = stored_user(state_, "u2");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->username, "bob");
  // A failed read and a missing user both end as nullopt here, which never equals 0.
  EXPECT_EQ(stored_token_version(state_, "u2").value_or(std::nullopt), 0);
}

// A memory far too small for the users read keeps within its budget and still answers each as stored.
TEST_F(RememberedUsersTest, AFullMemoryStartsOverAndStillAnswers) {
  state_.remembered_users = std::make_shared<RememberedUsers>(32 * 1024);
  ASSERT_TRUE(state_.db->execute(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 500) "
      "INSERT INTO users (id, username, display_name, created_at) "
      "SELECT 'user-' || i, 'name' || i, 'Person ' || i, '2024-01-01T00:00:00+00:00' FROM n"));
  for (int i = 1; i <= 500; ++i) {
    const auto user = stored_user(state_, "user-" + std::to_string(i));
    ASSERT_TRUE(user && *user);
    EXPECT_EQ((*user)->display_name, "Person " + std::to_string(i));
  }
  // About 400 bytes an entry: a 32 KiB memory holds under a hundred of the 500.
  EXPECT_LT(state_.remembered_users->size(), 100u);
  // A memory that kept nothing would also pass the upper bound, so this one is needed too.
  EXPECT_GT(state_.remembered_users->size(), 0u);
}

}  // namespace
}  // namespace tovik::auth
