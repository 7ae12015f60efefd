/*
 * Gives a test its own migrated database in a temporary folder, together with helpers that write
 * and read the account rows it needs. GoogleTest builds a new fixture object for each test, so
 * rows left by one test do not reach the next. SetUp fills state_ and runs the migrations, the
 * helpers then work through the pool held there, and TearDown drops that pool and deletes the
 * folder.
 */
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "server/base/app_state.hpp"
#include "server/db/pool.hpp"
#include "server/db/schema.hpp"
#include "server/ws/broker.hpp"
#include "tests/support/seed.hpp"

namespace tovik::auth::testing {

// A migrated database in a fresh temporary folder, held by an AppState as the server holds it.
class AccountDb : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    // Two random draws go into the folder name, so test processes running side by side do not
    // share a database file.
    dir_ = std::filesystem::temp_directory_path() /
           ("tovik-accounts-" + std::to_string(random()) + std::to_string(random()));
    std::filesystem::create_directories(dir_);
    db::Options options;
    options.path = (dir_ / "test.db").string();
    options.create_if_missing = true;
    state_.db = db::Pool::create(options);
    state_.jwt_secret = "unit-test-secret";
    state_.uploads_dir = (dir_ / "uploads").string();
    state_.broker = std::make_shared<ws::ConnectionBroker>();
    auto ready = db::schema::init_db(*state_.db, {}, state_.jwt_secret, tovik::now());
    // A fatal failure here makes GoogleTest skip the test body, while TearDown still runs and
    // removes the folder.
    ASSERT_TRUE(ready.has_value()) << ready.error().message;
  }
  void TearDown() override {
    // The pool is let go first because its database file lives in the folder removed next.
    state_.db.reset();
    std::filesystem::remove_all(dir_);
  }

  db::Pool& pool() { return *state_.db; }

  void add_user(const std::string& id, const std::string& created_at, bool badges_on = false) {
    seed::user(pool(), id, {.username = "user-" + id, .display_name = id, .created_at = created_at});
    if (badges_on) set_badges(id, true);
  }

  void set_badges(const std::string& id, bool on) {
    // An upsert: the first call for a user inserts the settings row, and a later one changes
    // badges_enabled alone and leaves updated_at as it was. ASSERT_TRUE returns from this helper,
    // not from the test that called it.
    ASSERT_TRUE(pool().execute("INSERT INTO user_settings (user_id, badges_enabled, updated_at) VALUES (?, ?, "
                               "'2024-01-01T00:00:00+00:00') ON CONFLICT(user_id) DO UPDATE SET "
                               "badges_enabled = excluded.badges_enabled",
                               id, on));
  }

  // (badge, tier) rows of a user, ordered by badge.
  std::vector<std::pair<std::string, std::int64_t>> badges_of(const std::string& id) {
    auto rows = pool().query_all<std::string, std::int64_t>(
        "SELECT badge_id, tier FROM user_badges WHERE user_id = ? ORDER BY badge_id", id);
    EXPECT_TRUE(rows.has_value());
    std::vector<std::pair<std::string, std::int64_t>> out;
    // A failed query is recorded as a test failure above and yields an empty list, since ASSERT
    // macros cannot be used in a function that returns a value.
    if (rows) {
      for (auto& [badge, tier] : *rows) out.emplace_back(badge, tier);
    }
    return out;
  }

  AppState state_;
  std::filesystem::path dir_;
};

}  // namespace tovik::auth::testing
