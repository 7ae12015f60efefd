#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "server/app/route_table.hpp"
#include "server/base/app_state.hpp"
#include "server/db/pool.hpp"
#include "server/http/rate_limit.hpp"
#include "server/http/service.hpp"
#include "server/transport/runtime.hpp"
#include "tests/db/db_fixture.hpp"
#include "tests/support/http_client.hpp"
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

const http::Route rows[] = {
    {.method = http::Method::get, .pattern = "/io", .open = &count_notes, .runs = http::Runs::io_thread},
    {.method = http::Method::get, .pattern = "/blocking", .open = &count_notes},
    {.method = http::Method::get, .pattern = "/hashing", .open = &count_notes, .runs = http::Runs::hashing},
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
    state->api_limiter = std::make_shared<RateLimiter>(100'000, 60);
    state->auth_limiter = std::make_shared<RateLimiter>(100'000, 60);
    auto service = std::make_shared<const http::Service>(state, rows, *http::CorsPolicy::create({}), nullptr,
                                                         &routes::with_one_connection, &routes::with_free_connection);
    runtime = std::make_unique<Runtime>(Runtime::Options{.blocking_threads = 4, .hashing_threads = 1, .io_threads = 1});
    port = test::free_port();
    auto bound = runtime->bind("127.0.0.1:" + std::to_string(port));
    EXPECT_TRUE(bound) << bound.error();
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

}  // namespace
}  // namespace tovik::transport
