#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "server/app/route_table.hpp"
#include "server/auth/jwt.hpp"
#include "server/base/app_state.hpp"
#include "server/db/pool.hpp"
#include "server/db/schema.hpp"
#include "server/http/rate_limit.hpp"
#include "server/http/service.hpp"
#include "server/transport/runtime.hpp"
#include "tests/db/db_fixture.hpp"
#include "server/ws/broker.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/seed.hpp"
#include "tests/support/server_process.hpp"

namespace tovik::transport {
namespace {

using namespace std::chrono_literals;

// Each handler answers with the kind of thread it ran on and what it read.
std::string where_it_runs() { return Runtime::on_io_thread() ? "io" : "pool"; }

http::Response count_notes(const AppState& state, http::Request&) {
  auto count = state.db->query_one<std::int64_t>("SELECT count(*) FROM notes");
  if (!count) return http::plain_text(500, count.error().message);
  return http::plain_text(200, where_it_runs() + " " + std::to_string(*count));
}

http::Response no_upgrade(const AppState&, http::Request&) { return http::plain_text(400, "no upgrade"); }
http::Response plain(const AppState&, http::Request&) { return http::plain_text(200, where_it_runs()); }

const http::Route rows[] = {
    {.method = http::Method::get, .pattern = "/io", .open = &count_notes, .runs = http::Runs::io_thread},
    {.method = http::Method::get, .pattern = "/blocking", .open = &count_notes},
    {.method = http::Method::get, .pattern = "/hashing", .open = &count_notes, .runs = http::Runs::hashing},
    {.method = http::Method::get, .pattern = "/plain", .open = &plain},
    {.method = http::Method::get, .pattern = "/ws", .open = &no_upgrade, .websocket = true},
};

constexpr std::string_view jwt_secret = "handler-threads-test-secret";

// A raw gateway client that upgrades and sends its "auth" frame, then only waits for the end.
class StartingClient {
 public:
  explicit StartingClient(std::uint16_t port) : fd_(test::connect_loopback(port)), connected_(fd_ >= 0) {}
  ~StartingClient() { ::close(fd_); }
  StartingClient(const StartingClient&) = delete;
  StartingClient& operator=(const StartingClient&) = delete;

  // True once the upgrade was answered 101 and the auth frame is sent.
  bool upgrade_and_authenticate(std::string_view token) {
    if (!connected_) return false;
    send("GET /api/v1/ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    std::string answer;
    char chunk[512];
    while (answer.find("\r\n\r\n") == std::string::npos) {
      const auto got = ::recv(fd_, chunk, sizeof chunk, 0);
      if (got <= 0) return false;
      answer.append(chunk, static_cast<std::size_t>(got));
    }
    if (!answer.starts_with("HTTP/1.1 101")) return false;
    return send_text(R"({"type":"auth","data":{"token":")" + std::string(token) + "\"}}");
  }

  // A masked text frame with a zero mask, so the payload goes as it is; the length in its shortest
  // form, as the protocol demands.
  bool send_text(std::string_view text) {
    std::string frame{static_cast<char>(0x81)};
    if (text.size() < 126) {
      frame += static_cast<char>(0x80 | text.size());
    } else {
      frame += {static_cast<char>(0x80 | 126), static_cast<char>(text.size() >> 8), static_cast<char>(text.size() & 0xFF)};
    }
    frame.append(4, '\0');
    frame += text;
    return send(frame);
  }

  // True once what the server sent contains `text` (a frame's type, say), within `timeout`.
  bool received_within(std::string_view text, std::chrono::seconds timeout) {
    timeval wait{static_cast<time_t>(timeout.count()), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    char chunk[4096];
    while (received_.find(text) == std::string::npos) {
      const auto got = ::recv(fd_, chunk, sizeof chunk, 0);
      if (got <= 0) return false;
      received_.append(chunk, static_cast<std::size_t>(got));
    }
    return true;
  }

  // True when the server ends the connection within `timeout`; its Close frame is answered.
  bool ended_within(std::chrono::seconds timeout) {
    timeval wait{static_cast<time_t>(timeout.count()), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    char chunk[512];
    while (true) {
      const auto got = ::recv(fd_, chunk, sizeof chunk, 0);
      if (got == 0) return true;
      if (got < 0) return false;  // timed out
      if (static_cast<unsigned char>(chunk[0]) == 0x88) send(std::string_view("\x88\x80\0\0\0\0", 6));
    }
  }

 private:
  bool send(std::string_view bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }

  int fd_;
  bool connected_ = false;
  std::string received_;
};

// A runtime with one I/O thread, so a handler that waited there would stall every other
// connection, serving `rows` over a database pool of one connection.
class HandlerThreads : public ::testing::Test {
 protected:
  HandlerThreads() {
    auto options = db::testing::file_options(dir.file());
    options.max_connections = 1;
    options.acquire_timeout = 20s;
    pool = db::Pool::create(options);
    db::testing::expect_ok(pool->execute_batch("CREATE TABLE notes (id INTEGER PRIMARY KEY); INSERT INTO notes DEFAULT VALUES;"));

    auto state = std::make_shared<AppState>();
    state->db = pool;
    state->jwt_secret = std::string(jwt_secret);
    state->api_limiter = std::make_shared<RateLimiter>(100'000, 60);
    state->auth_limiter = std::make_shared<RateLimiter>(100'000, 60);
    auto service = std::make_shared<const http::Service>(state, rows, *http::CorsPolicy::create({}), nullptr,
                                                         &routes::with_one_connection, &routes::with_free_connection);
    runtime = std::make_unique<Runtime>(Runtime::Options{.blocking_threads = 4, .hashing_threads = 1, .gateway_start_threads = 1, .io_threads = 1});
    auto bound = runtime->bind("127.0.0.1:0");  // the system picks a free port
    EXPECT_TRUE(bound) << bound.error();
    port = bound.value_or(0);
    serving = std::thread([this, service] { (void)runtime->serve(service); });
  }
  ~HandlerThreads() override {
    runtime->stop();
    serving.join();
  }

  test::HttpResponse get(std::string_view path) const { return test::http_request(port, "GET", path); }

  db::testing::TempDir dir;
  std::shared_ptr<db::Pool> pool;
  std::unique_ptr<Runtime> runtime;
  std::uint16_t port = 0;
  std::thread serving;
};

TEST_F(HandlerThreads, EachRowRunsWhereItSays) {
  // The first request opens the pool's one connection on the blocking pool; from then on it is idle
  // between requests and the I/O row takes it at once.
  ASSERT_EQ(get("/api/v1/blocking").body, "pool 1");
  const struct {
    const char* path;
    const char* answer;
  } cases[] = {
      {"/api/v1/io", "io 1"},
      {"/api/v1/blocking", "pool 1"},
      {"/api/v1/hashing", "pool 1"},
  };
  for (int round = 0; round < 3; ++round) {
    for (const auto& c : cases) {
      auto response = get(c.path);
      EXPECT_EQ(response.status, 200) << c.path;
      EXPECT_EQ(response.body, c.answer) << c.path << " in round " << round;
    }
  }
}

TEST_F(HandlerThreads, AnIoRowFindingNoFreeConnectionWaitsOnThePoolWhileOthersAreServed) {
  auto held = pool->acquire();  // the pool's only connection
  ASSERT_TRUE(held);

  auto waiting = std::async(std::launch::async, [this] {
    return test::parse_response(
        test::send_raw(port, "GET /api/v1/io HTTP/1.1\r\nhost: x\r\nconnection: close\r\n\r\n", false, 20s));
  });
  for (const auto deadline = std::chrono::steady_clock::now() + 5s;
       pool->waiting_acquirers() == 0 && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(pool->waiting_acquirers(), 1u) << "the request did not go to the blocking pool to wait";

  // The one I/O thread is free: other connections get their answers meanwhile.
  for (int i = 0; i < 3; ++i) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(get("/api/v1/unknown").status, 404);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  }
  EXPECT_EQ(waiting.wait_for(0s), std::future_status::timeout);

  held = std::unexpected(db::Error{});  // gives the connection back
  auto answer = waiting.get();
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "pool 1");
  EXPECT_EQ(get("/api/v1/io").body, "io 1");
}

// A mass reconnect must not take the handlers' threads: connection starts run on a pool of their
// own. Here every start waits for the database's only connection; more of them than the blocking
// pool has threads are waiting, yet a handler on the blocking pool is answered at once.
TEST_F(HandlerThreads, GatewayStartsWaitOnTheirOwnThreadsWhileHandlersAreServed) {
  auto held = pool->acquire();  // the authentication of every start waits for it
  ASSERT_TRUE(held);
  const auto token = auth::create_token(jwt_secret, "someone", "someone", 0, tovik::now());
  ASSERT_TRUE(token);

  std::vector<std::unique_ptr<StartingClient>> starting;
  for (int i = 0; i < 6; ++i) {  // more than the four blocking threads
    starting.push_back(std::make_unique<StartingClient>(port));
    ASSERT_TRUE(starting.back()->upgrade_and_authenticate(*token)) << "client " << i;
  }
  for (const auto deadline = std::chrono::steady_clock::now() + 5s;
       pool->waiting_acquirers() == 0 && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(pool->waiting_acquirers(), 1u) << "one start thread waits for the connection, the other starts queue";

  const auto start = std::chrono::steady_clock::now();
  const auto answer = get("/api/v1/plain");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "pool");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

  // Once the connection is free the starts go on; this database has no users, so each is refused
  // and its connection ends.
  held = std::unexpected(db::Error{});
  for (std::size_t i = 0; i < starting.size(); ++i) EXPECT_TRUE(starting[i]->ended_within(10s)) << "client " << i;
}

// Voice frames run on threads of their own, so a crowd joining and leaving voice cannot take the
// threads that messages and requests are handled on. Here every voice join waits for the database's
// only connection; more joins than the blocking pool has threads are waiting, yet a handler on the
// blocking pool is answered at once.
TEST(VoiceFrameThreads, VoiceJoinsWaitOnTheirOwnThreadsWhileHandlersAreServed) {
  db::testing::TempDir dir;
  auto options = db::testing::file_options(dir.file());
  options.max_connections = 1;
  options.acquire_timeout = 20s;
  auto pool = db::Pool::create(options);
  db::testing::expect_ok(db::schema::init_db(*pool, {}, std::string(jwt_secret), tovik::now()));
  auto state = std::make_shared<AppState>();
  state->db = pool;
  state->jwt_secret = std::string(jwt_secret);
  state->broker = std::make_shared<ws::ConnectionBroker>();
  state->api_limiter = std::make_shared<RateLimiter>(100'000, 60);
  state->auth_limiter = std::make_shared<RateLimiter>(100'000, 60);
  auto service = std::make_shared<const http::Service>(state, rows, *http::CorsPolicy::create({}), nullptr,
                                                       &routes::with_one_connection, &routes::with_free_connection);
  Runtime runtime(Runtime::Options{
      .blocking_threads = 4, .hashing_threads = 1, .gateway_start_threads = 1, .voice_threads = 1, .io_threads = 1});
  const auto bound = runtime.bind("127.0.0.1:0");
  ASSERT_TRUE(bound);
  const std::uint16_t port = *bound;
  std::thread serving([&] { (void)runtime.serve(service); });
  const std::unique_ptr<void, std::function<void(void*)>> stop_serving(&runtime, [&](void*) {
    runtime.stop();
    serving.join();
  });

  std::vector<std::unique_ptr<StartingClient>> clients;
  for (int i = 0; i < 6; ++i) {  // more than the four blocking threads
    const std::string user = "user" + std::to_string(i);
    seed::user(*pool, user);
    const auto token = auth::create_token(jwt_secret, user, user, 0, tovik::now());
    ASSERT_TRUE(token);
    clients.push_back(std::make_unique<StartingClient>(port));
    ASSERT_TRUE(clients.back()->upgrade_and_authenticate(*token)) << user;
    // A pong comes from the read loop, which runs once the connection's start is over.
    ASSERT_TRUE(clients.back()->send_text(R"({"type":"ping","data":null})"));
    ASSERT_TRUE(clients.back()->received_within("\"pong\"", 10s)) << user << " did not start";
  }

  auto held = pool->acquire();
  ASSERT_TRUE(held);
  for (auto& client : clients) ASSERT_TRUE(client->send_text(R"({"type":"voice_join","data":{"channel_id":"c"}})"));
  for (const auto deadline = std::chrono::steady_clock::now() + 5s;
       pool->waiting_acquirers() == 0 && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(pool->waiting_acquirers(), 1u) << "one voice thread waits for the connection, the other joins queue";

  const auto start = std::chrono::steady_clock::now();
  const auto answer = test::http_request(port, "GET", "/api/v1/plain");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "pool");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

  // Once the connection is free every join goes on, and is refused: there is no such channel.
  held = std::unexpected(db::Error{});
  for (std::size_t i = 0; i < clients.size(); ++i) {
    EXPECT_TRUE(clients[i]->received_within("Channel not found or not authorized", 10s)) << "client " << i;
  }
}

}  // namespace
}  // namespace tovik::transport
