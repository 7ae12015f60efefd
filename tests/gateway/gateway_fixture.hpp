/*
 * Gives each gateway test its own world: a fresh SQLite file in a randomly named folder, an
 * application state around it, and a broker that queues outbound frames in memory. Helpers write
 * rows straight into the tables and return the new ids, which later helpers take as arguments, so
 * a scenario is built from users to servers to channels and roles. A connection is then opened as
 * a Client, which pairs the context that the gateway code works on with the receiving end of its
 * frame queue. The gateway code and the test share one state object, so a setting changed through
 * the fixture is seen by connections that are already open.
 */
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "server/base/app_state.hpp"
#include "server/base/log.hpp"
#include "server/db/pool.hpp"
#include "server/db/schema.hpp"
#include "server/ws/broker.hpp"
#include "server/gateway/client_messages.hpp"
#include "server/gateway/connection.hpp"
#include "shared/ids.hpp"
#include "tests/support/seed.hpp"

namespace tovik::ws::testing {

// A migrated database in a temporary folder and a broker, as the gateway sees them, with helpers
// that insert the rows a scenario needs and connections whose frames the test reads back.
class GatewayFixture : public ::testing::Test {
 protected:
  GatewayFixture() {
    // Two random numbers go into the folder name so that tests running at the same time do not
    // open the same database file.
    std::random_device random;
    dir_ = std::filesystem::temp_directory_path() /
           ("tovik-ws-test-" + std::to_string(random()) + std::to_string(random()));
    std::filesystem::create_directories(dir_);
    db::Options options;
    options.path = (dir_ / "tovik.db").string();
    options.create_if_missing = true;
    auto state = std::make_shared<AppState>();
    state->db = db::Pool::create(options);
    state->jwt_secret = "gateway-test-secret";
    state->broker = std::make_shared<ConnectionBroker>();
    // The constructor cannot use ASSERT, which returns from the function, so a failed schema
    // set-up is recorded as a failure and construction carries on.
    if (auto ready = db::schema::init_db(*state->db, {}, state->jwt_secret, tovik::now()); !ready) {
      ADD_FAILURE() << "schema: " << ready.error().message;
    }
    state_ = std::move(state);
  }

  // The state goes first so that the fixture's hold on the database pool ends before its folder is
  // deleted. Clients local to a test body are destroyed before the fixture, so their shared
  // references no longer count here. The error code overload keeps a failed removal from throwing
  // out of a destructor.
  ~GatewayFixture() override {
    state_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  const AppState& state() const { return *state_; }
  // For a scenario's settings (media server, ICE servers, timings) before its connections start.
  AppState& settings() { return *state_; }
  std::shared_ptr<const AppState> shared_state() const { return state_; }
  db::Pool& pool() const { return *state_->db; }
  ConnectionBroker& broker() const { return *state_->broker; }

  // Runs raw SQL for rows that no helper covers. ASSERT leaves this function alone: the calling
  // test goes on after a failure unless it checks for one.
  void exec(const std::string& sql) {
    auto done = pool().execute_batch(sql);
    ASSERT_TRUE(done) << sql << ": " << done.error().message;
  }

  std::string add_user(const std::string& username, const std::string& status = "online") {
    const std::string id = new_id();
    seed::user(pool(), id, {.username = username, .status = status});
    return id;
  }

  // The owner also gets a member row, so a test must not add him again with add_member.
  std::string add_server(const std::string& owner_id) {
    const std::string id = new_id();
    seed::server(pool(), id, owner_id);
    add_member(id, owner_id);
    return id;
  }

  void add_member(const std::string& server_id, const std::string& user_id) {
    // The seed function takes the user before the server, the reverse of this helper's own order.
    // Both are strings, so a swap would compile.
    seed::member(pool(), user_id, server_id);
  }

  // Channels made with the defaults share position 0 and one creation time, so a scenario that
  // depends on channel order has to pass its own values.
  std::string add_channel(const std::string& server_id, const std::string& name, int position = 0,
                          const std::string& type = "text", std::optional<std::string> category_id = {},
                          const std::string& created_at = "2024-01-01T00:00:00+00:00") {
    const std::string id = new_id();
    seed::channel(pool(), id, server_id,
                  {.name = name, .type = type, .position = position, .category_id = category_id,
                   .created_at = created_at});
    return id;
  }

  std::string add_category(const std::string& server_id, const std::string& name, int position = 0) {
    const std::string id = new_id();
    expect_done(pool().execute("INSERT INTO categories (id, server_id, name, position, created_at) "
                               "VALUES (?, ?, ?, ?, '2024-01-01T00:00:00+00:00')",
                               id, server_id, name, position));
    return id;
  }

  // The server's default role, created with VIEW_CHANNEL when it has none.
  std::string default_role(const std::string& server_id) {
    // The result has two layers: whether the query worked, and whether it found a row. Both are
    // tested before the double dereference takes the id; a failed query falls through to the
    // insert.
    auto existing = pool().query_optional<std::string>(
        "SELECT id FROM roles WHERE server_id = ? AND is_default = 1", server_id);
    if (existing && *existing) return **existing;
    const std::string id = new_id();
    expect_done(pool().execute("INSERT INTO roles (id, server_id, name, permissions, position, is_default, "
                               "created_at) VALUES (?, ?, '@everyone', 1, 0, 1, '2024-01-01T00:00:00+00:00')",
                               id, server_id));
    return id;
  }

  // Stored with is_default 0, so default_role() does not pick it up as the server's default.
  std::string add_role(const std::string& server_id, std::int64_t permissions, int position) {
    const std::string id = new_id();
    expect_done(pool().execute("INSERT INTO roles (id, server_id, name, permissions, position, is_default, "
                               "created_at) VALUES (?, ?, 'role', ?, ?, 0, '2024-01-01T00:00:00+00:00')",
                               id, server_id, permissions, position));
    return id;
  }

  void assign_role(const std::string& server_id, const std::string& user_id, const std::string& role_id) {
    expect_done(pool().execute("INSERT INTO member_roles (user_id, server_id, role_id) VALUES (?, ?, ?)", user_id,
                               server_id, role_id));
  }

  // Allow and deny are permission bit masks. A second call for a channel and role that already
  // have an override replaces both masks rather than merging them.
  void set_override(const std::string& channel_id, const std::string& role_id, std::int64_t allow,
                    std::int64_t deny) {
    expect_done(pool().execute("INSERT OR REPLACE INTO channel_overrides (channel_id, role_id, allow, deny) "
                               "VALUES (?, ?, ?, ?)",
                               channel_id, role_id, allow, deny));
  }

  // A channel that only the owner and administrators may view.
  std::string add_private_channel(const std::string& server_id, const std::string& name) {
    const auto channel = add_channel(server_id, name);
    // Denies bit 1, the very permission that default_role() grants when it creates the role, and
    // allows nothing in return.
    set_override(channel, default_role(server_id), 0, 1);
    return channel;
  }

  std::string add_dm(const std::string& a, const std::string& b, const std::string& status = "accepted") {
    const std::string id = new_id();
    // Orders the pair so that the smaller id lands in user1_id whichever way round the caller
    // names them: ("b", "a") is stored as ("a", "b"). minmax returns references to its arguments,
    // which is sound here because both parameters outlive the insert.
    const auto& [low, high] = std::minmax(a, b);
    expect_done(pool().execute("INSERT INTO dm_channels (id, user1_id, user2_id, created_at, status) "
                               "VALUES (?, ?, ?, '2024-01-01T00:00:00+00:00', ?)",
                               id, low, high, status));
    return id;
  }

  void add_friendship(const std::string& a, const std::string& b, const std::string& status = "accepted") {
    // The direction is kept as given, unlike in add_dm, so the first argument is the user_id side
    // of the friendship.
    expect_done(pool().execute("INSERT INTO friendships (user_id, friend_id, status, created_at) "
                               "VALUES (?, ?, ?, '2024-01-01T00:00:00+00:00')",
                               a, b, status));
  }

  void add_voice_state(const std::string& user_id, const std::string& server_id, const std::string& channel_id) {
    // The mute and deafen flags are not named here, so they take the column defaults of the
    // schema.
    expect_done(pool().execute("INSERT INTO voice_states (user_id, channel_id, server_id, joined_at) "
                               "VALUES (?, ?, ?, '2024-01-01T00:00:00+00:00')",
                               user_id, channel_id, server_id));
  }

  // A registered connection whose frames the test reads.
  struct Client {
    // Holds the sending side of the queue that the receiver below drains.
    gateway::ConnectionContext context;
    FrameReceiver receiver;

    // The frames queued since the last call, parsed.
    std::vector<boost::json::value> frames() {
      std::vector<boost::json::value> parsed;
      // Popping stops at the first result that is not a frame, so the call returns what is queued
      // by now and does not wait for later frames.
      OutboundFrame frame;
      while (receiver.pop(frame) == FrameQueue::Pop::frame) parsed.push_back(boost::json::parse(frame->text()));
      return parsed;
    }
    // The frames of one type since the last call (the others are dropped).
    std::vector<boost::json::value> frames_of(std::string_view type) {
      auto all = frames();
      std::erase_if(all, [&](const boost::json::value& f) { return f.at("type").as_string() != type; });
      return all;
    }
  };

  // Registers a connection the way the gateway does after authentication (snapshots included).
  Client connect(const std::string& user_id, const std::string& username = "user") {
    auto started = gateway::start_connection(state_, {user_id, username}, gateway::take_connection_id());
    return Client{std::move(started.context), std::move(started.receiver)};
  }

  // Registers a connection in the broker only.
  Client register_only(const std::string& user_id, const std::string& username = "user") {
    // Skips start_connection, so whatever that function queues for a new connection is missing
    // here. The context is put together by hand and must follow the field order of
    // ConnectionContext.
    auto added = broker().add_connection(user_id);
    return Client{{state_, user_id, username, added.sender, gateway::take_connection_id()},
                  std::move(added.receiver)};
  }

  // Works on its own copy, so results whose order does not matter can be compared without
  // disturbing the caller's list.
  static std::vector<std::string> sorted(std::vector<std::string> ids) {
    std::ranges::sort(ids);
    return ids;
  }

 private:
  // A failed statement is recorded with its message but does not stop the helper, which still
  // returns the id it generated.
  template <class T>
  static void expect_done(const db::Result<T>& result) {
    EXPECT_TRUE(result) << (result ? "" : result.error().message);
  }

  std::filesystem::path dir_;
  std::shared_ptr<AppState> state_;
  // The scenarios read the voice diagnostics, which are written only at the debug level.
  log::ScopedLevel diagnostics_{log::Level::debug};
};

}  // namespace tovik::ws::testing
