#pragma once

// A migrated database, a broker and callers for the messaging routes. The scene every test starts
// from:
//   users     owner, alice, bob, mod (role "mods": MANAGE_MESSAGES), mute (role "muted": SEND denied
//             in every channel), carol (no server)
//   server s  owner; default role "everyone" = VIEW_CHANNEL | SEND_MESSAGES | CREATE_INVITE (385);
//             members owner, alice, bob, mod, mute
//   channels  general (text), hidden (the default role is denied VIEW_CHANNEL; role "mods" allowed)
//   dms       dm (alice and bob, accepted), blocked (alice and carol, blocked)
// Listeners are broker connections whose frames a test reads back as JSON.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/base/app_state.hpp"
#include "server/auth/jwt.hpp"
#include "server/db/pool.hpp"
#include "server/db/schema.hpp"
#include "server/http/message.hpp"
#include "server/app/route_table.hpp"
#include "server/ws/broker.hpp"
#include "tests/support/route_call.hpp"
#include "tests/support/seed.hpp"

namespace tovik::routes::testing {

// A JSON string's text; any other value as its JSON text.
inline std::string text(const boost::json::value& value) {
  return value.is_string() ? std::string(value.as_string()) : boost::json::serialize(value);
}

struct Answer {
  unsigned status = 0;
  std::string body;
  boost::json::value json;  // null when the body is not JSON

  std::string error() const {
    const auto* object = json.if_object();
    if (!object || !object->contains("error")) return {};
    return std::string(object->at("error").as_string());
  }
};

// A broker connection of one user; frames() drains what arrived since the last call.
class Listener {
 public:
  Listener(ws::ConnectionBroker& broker, std::string user_id)
      : user_id_(std::move(user_id)), connection_(broker.add_connection(user_id_)) {}

  std::vector<boost::json::value> frames() {
    std::vector<boost::json::value> out;
    ws::OutboundFrame frame;
    while (connection_.receiver.pop(frame) == ws::FrameQueue::Pop::frame) out.push_back(boost::json::parse(frame->text()));
    return out;
  }
  // The drained frames' "type" words, in order.
  std::vector<std::string> types() {
    std::vector<std::string> out;
    for (const auto& frame : frames()) out.emplace_back(frame.at("type").as_string());
    return out;
  }

 private:
  std::string user_id_;
  ws::NewConnection connection_;
};

class MessagingTest : public ::testing::Test {
 protected:
  MessagingTest() {
    std::random_device random;
    dir_ = std::filesystem::temp_directory_path() /
           ("tovik-messaging-" + std::to_string(random()) + std::to_string(random()));
    std::filesystem::create_directories(dir_ / "uploads");
    db::Options options;
    options.path = (dir_ / "tovik.db").string();
    options.create_if_missing = true;
    state_.db = db::Pool::create(options);
    state_.jwt_secret = "messaging-test-secret";
    state_.uploads_dir = (dir_ / "uploads").string();
    state_.broker = std::make_shared<ws::ConnectionBroker>();
    if (auto ready = db::schema::init_db(*state_.db, {}, state_.jwt_secret, tovik::now()); !ready) {
      ADD_FAILURE() << "schema: " << ready.error().message;
    }
    seed::user(pool(), "owner", {.display_name = "Owner"});
    seed::user(pool(), "alice", {.display_name = "Alice", .avatar = "data:image/png;base64,AA=="});
    seed::user(pool(), "bob", {.display_name = "Bob"});
    seed::user(pool(), "mod", {.display_name = "Mod"});
    seed::user(pool(), "mute", {.display_name = "Mute"});
    seed::user(pool(), "carol", {.display_name = "Carol"});
    seed::server(pool(), "s", "owner");
    for (const char* member : {"owner", "alice", "bob", "mod", "mute"}) seed::member(pool(), member, "s");
    seed::channel(pool(), "general", "s");
    seed::channel(pool(), "hidden", "s", {.position = 1, .created_at = "2024-01-02T00:00:00+00:00"});
    exec(R"sql(
      INSERT INTO roles (id, server_id, name, permissions, position, is_default, created_at) VALUES
        ('everyone', 's', 'everyone', 385, 0, 1, '2024-01-01T00:00:00+00:00'),
        ('mods', 's', 'mods', 4, 2, 0, '2024-01-01T00:00:00+00:00'),
        ('muted', 's', 'muted', 0, 1, 0, '2024-01-01T00:00:00+00:00');
      INSERT INTO member_roles (user_id, server_id, role_id) VALUES ('mod', 's', 'mods'), ('mute', 's', 'muted');
      INSERT INTO channel_overrides (channel_id, role_id, allow, deny) VALUES
        ('hidden', 'everyone', 0, 1), ('hidden', 'mods', 1, 0),
        ('general', 'muted', 0, 128), ('hidden', 'muted', 0, 128);
      INSERT INTO dm_channels (id, user1_id, user2_id, created_at, status) VALUES
        ('dm', 'alice', 'bob', '2024-01-01T00:00:00+00:00', 'accepted'),
        ('blocked', 'alice', 'carol', '2024-01-01T00:00:00+00:00', 'blocked');
    )sql");
  }

  ~MessagingTest() override {
    state_.db.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  db::Pool& pool() { return *state_.db; }
  const AppState& state() const { return state_; }

  void exec(const std::string& sql) {
    auto done = pool().execute_batch(sql);
    ASSERT_TRUE(done) << done.error().message;
  }

  std::string token(const std::string& user_id) {
    auto minted = auth::create_token(state_.jwt_secret, user_id, user_id, 0, tovik::now());
    EXPECT_TRUE(minted.has_value());
    return minted ? *minted : std::string();
  }

  // Runs the route of a handler as `user_id` (empty: no Authorization header), its path filled with
  // `params`, through the service's caller check and path decoding.
  template <class Handler>
  Answer call(Handler handler, const std::string& user_id, std::vector<std::string> params = {},
              std::optional<std::string> body = std::nullopt, std::string query = {}) {
    http::Request request;
    request.query = std::move(query);
    if (!user_id.empty()) request.headers.add("authorization", "Bearer " + token(user_id));
    if (body) {
      request.headers.add("content-type", "application/json");
      request.body = std::move(*body);
    }
    return answer_of(tovik::testing::run_route(state_, handler, std::move(request), params));
  }

  // The status and body of a response (drained from its source when it has one), the body parsed
  // when it is JSON.
  static Answer answer_of(const http::Response& response) {
    Answer answer{response.status, response.source ? read_all(*response.source).value() : response.body, {}};
    boost::system::error_code ec;
    answer.json = boost::json::parse(answer.body, ec);
    if (ec) answer.json = nullptr;
    return answer;
  }

  // Subscribes a new listener of `user_id` to the channels (and servers) given.
  std::unique_ptr<Listener> listen(const std::string& user_id, const std::vector<std::string>& channels,
                                   const std::vector<std::string>& servers = {}) {
    auto listener = std::make_unique<Listener>(*state_.broker, user_id);
    for (const auto& channel : channels) state_.broker->subscribe(channel, user_id);
    for (const auto& server : servers) state_.broker->subscribe_server(server, user_id);
    return listener;
  }

  // Stores a message directly and gives its id.
  std::string insert_message(const std::string& channel_id, const std::string& author_id, std::int64_t sequence,
                             const std::string& content = "text") {
    const std::string id = channel_id + "-m" + std::to_string(sequence);
    auto done = pool().execute(
        "INSERT INTO messages (id, channel_id, author_id, content, nonce, sequence, created_at) "
        "VALUES (?, ?, ?, ?, '', ?, '2024-01-01T00:00:00+00:00')",
        id, channel_id, author_id, content, sequence);
    EXPECT_TRUE(done) << (done ? "" : done.error().message);
    return id;
  }

  std::int64_t count(const std::string& sql) {
    auto value = pool().query_one<std::int64_t>(sql);
    EXPECT_TRUE(value.has_value()) << sql;
    return value ? *value : -1;
  }

  AppState state_;
  std::filesystem::path dir_;
};

}  // namespace tovik::routes::testing
