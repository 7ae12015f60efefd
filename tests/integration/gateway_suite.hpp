#pragma once

// One real server per suite on loopback, with helpers that seed users, servers, channels and
// friendships straight into its database, and authenticated gateway clients. Every test makes its
// own users, so tests of one suite do not see each other.
//
//   struct Short { static constexpr std::string_view timings = "ping_interval=300ms"; };
//   using MySuite = GatewaySuite<Short>;        // Settings::timings: TOVIK_TEST_TIMINGS ("" = shipped)
//   // optional: static EnvList extra_env();     // more variables for the server
//   TEST_F(MySuite, Something) { auto alice = add_user("alice"); auto client = connect(alice); ... }

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "server/auth/jwt.hpp"
#include "server/db/pool.hpp"
#include "shared/ids.hpp"
#include "tests/integration/gateway_client.hpp"
#include "tests/support/server_process.hpp"

namespace tovik::test {

inline constexpr std::string_view allowed_origin = "https://allowed.example";

template <class Settings>
class GatewaySuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The suites read the connection and voice diagnostics, which the debug level writes.
    EnvList env{{"CORS_ORIGIN", std::string(allowed_origin)}, {"TOVIK_LOG", "debug"}};
    if (!Settings::timings.empty()) env.emplace_back("TOVIK_TEST_TIMINGS", std::string(Settings::timings));
    if constexpr (requires { Settings::extra_env(); }) {
      for (auto& entry : Settings::extra_env()) env.push_back(std::move(entry));
    }
    server = new TestServer(env);
    db::Options options;
    options.path = server->database_path();
    shared_pool = db::Pool::create(options);
  }
  static void TearDownTestSuite() {
    shared_pool.reset();
    delete server;
    server = nullptr;
  }

  static db::Pool& db() { return *shared_pool; }

  static void exec(std::string_view sql, const std::vector<std::string>& values = {}) {
    auto conn = db().acquire();
    ASSERT_TRUE(conn);
    auto statement = conn->prepare(sql);
    ASSERT_TRUE(statement) << statement.error().message;
    for (std::size_t i = 0; i < values.size(); ++i) ASSERT_TRUE(statement->bind(static_cast<int>(i + 1), values[i]));
    auto done = statement->execute();
    ASSERT_TRUE(done) << sql << ": " << done.error().message;
  }

  struct User {
    std::string id;
    std::string name;
    std::string token;
  };

  static User add_user(const std::string& prefix, const std::string& status = "online") {
    User user{new_id(), prefix + "_" + new_id().substr(0, 8), ""};
    exec("INSERT INTO users (id, username, password_hash, display_name, created_at, status) "
         "VALUES (?, ?, 'x', ?, '2024-01-01T00:00:00+00:00', ?)",
         {user.id, user.name, user.name, status});
    user.token = auth::create_token(TestServer::jwt_secret, user.id, user.name, 0, tovik::now()).value_or("");
    return user;
  }

  struct Server {
    std::string id;
    std::string default_role;
  };

  static Server add_server(const User& owner, const std::vector<User>& members) {
    Server server{new_id(), new_id()};
    exec("INSERT INTO servers (id, name, owner_id, encryption_key, created_at) "
         "VALUES (?, 'Server', ?, '', '2024-01-01T00:00:00+00:00')",
         {server.id, owner.id});
    exec("INSERT INTO roles (id, server_id, name, permissions, position, is_default, created_at) "
         "VALUES (?, ?, '@everyone', '385', 0, 1, '2024-01-01T00:00:00+00:00')",
         {server.default_role, server.id});
    exec("INSERT INTO memberships (user_id, server_id, joined_at) VALUES (?, ?, '2024-01-01T00:00:00+00:00')",
         {owner.id, server.id});
    for (const auto& member : members) {
      exec("INSERT INTO memberships (user_id, server_id, joined_at) VALUES (?, ?, '2024-01-01T00:00:00+00:00')",
           {member.id, server.id});
    }
    return server;
  }

  static std::string add_channel(const Server& server, const std::string& name, const std::string& type = "text") {
    const std::string id = new_id();
    exec("INSERT INTO channels (id, server_id, name, created_at, channel_type) "
         "VALUES (?, ?, ?, '2024-01-01T00:00:00+00:00', ?)",
         {id, server.id, name, type});
    return id;
  }

  static void befriend(const User& a, const User& b) {
    exec("INSERT INTO friendships (user_id, friend_id, status, created_at) "
         "VALUES (?, ?, 'accepted', '2024-01-01T00:00:00+00:00')",
         {a.id, b.id});
  }

  // An authenticated connection whose start-up snapshots have been read.
  static std::unique_ptr<GatewayClient> connect(const User& user) {
    auto client = GatewayClient::open_authenticated(server->port(), user.token);
    EXPECT_TRUE(client);
    if (client) {
      EXPECT_TRUE(client->next_of("presence_update")) << "no start-up snapshot for " << user.name;
    }
    return client;
  }

  static HeaderList bearer(const User& user) { return {{"authorization", "Bearer " + user.token}}; }

  static inline TestServer* server = nullptr;
  static inline std::shared_ptr<db::Pool> shared_pool;
};

}  // namespace tovik::test
