// The request path of a signed-in GET without the network: the request as the transport builds it
// from the header, the route match, the rate limits (every request from its own address of 65,536,
// as in the wrk runs), the caller check, the handler inside its request scope, the CORS and security
// headers. GET /auth/me and GET /users/me/settings, beside the route match and limits alone. What
// this costs per request is what the server adds to the bare server's work.
//
//   bench_http --benchmark_min_time=2
//
// The database lives in TOVIK_BENCH_DIR (default: the system temporary folder).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <filesystem>
#include <memory>
#include <string>

#include "server/app/route_table.hpp"
#include "server/auth/checked_tokens.hpp"
#include "server/auth/jwt.hpp"
#include "server/auth/middleware.hpp"
#include "server/auth/remembered_users.hpp"
#include "server/base/app_state.hpp"
#include "server/db/pool.hpp"
#include "server/db/schema.hpp"
#include "server/http/middleware.hpp"
#include "server/http/rate_limit.hpp"
#include "server/http/service.hpp"
#include "server/ws/broker.hpp"

namespace {
// Every allocation of the process is counted, so a benchmark can report its allocations per request.
std::atomic<std::uint64_t> allocations{0};
}  // namespace

void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace tovik;

constexpr std::uint32_t kAddresses = 65'536;

// Reports the allocations made per iteration since `before`.
void count_allocations(benchmark::State& state, std::uint64_t before) {
  state.counters["allocations"] = benchmark::Counter(
      static_cast<double>(allocations.load(std::memory_order_relaxed) - before) / static_cast<double>(state.iterations()));
}

struct Env {
  std::filesystem::path dir;
  std::shared_ptr<AppState> state = std::make_shared<AppState>();
  std::unique_ptr<http::Service> service;
  std::string token;
  std::uint32_t next_address = 0;

  Env() {
    const char* base = std::getenv("TOVIK_BENCH_DIR");
    dir = std::filesystem::path(base ? base : std::filesystem::temp_directory_path().string()) /
          ("tovik-service-bench-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    db::Options options;
    options.path = (dir / "bench.db").string();
    options.create_if_missing = true;
    state->db = db::Pool::create(options);
    state->jwt_secret = "bench-secret";
    state->broker = std::make_shared<ws::ConnectionBroker>();
    state->trust_proxy = true;
    state->checked_tokens = std::make_shared<auth::CheckedTokens>();
    state->remembered_users = std::make_shared<auth::RememberedUsers>();
    if (!db::schema::init_db(*state->db, {}, state->jwt_secret, now()) ||
        !state->db->execute("INSERT INTO users (id, username, password_hash, display_name, created_at, email) "
                            "VALUES ('u1', 'bench', 'x', 'Bench', '2024-01-01T00:00:00+00:00', 'b@example.com')")) {
      std::abort();
    }
    token = auth::create_token(state->jwt_secret, "u1", "bench", 0, now()).value();
    service = std::make_unique<http::Service>(state, routes::route_table(),
                                              *http::CorsPolicy::create({"http://localhost:5173"}),
                                              &auth::authenticate, &routes::with_one_connection,
                                              &routes::with_free_connection);
  }
  ~Env() {
    service.reset();
    state->db.reset();
    std::filesystem::remove_all(dir);
  }

  // The request the transport makes of what wrk sends.
  http::Request request(std::string_view path) {
    http::Request request;
    request.method = http::Method::get;
    request.target = std::string(path);
    request.path = request.target;
    request.headers.add("Host", "127.0.0.1:29101");
    const std::uint32_t a = next_address++ % kAddresses;
    // Each time round the addresses the limits start afresh, as the wrk runs' fresh servers do, so a
    // long run is never refused.
    if (a == 0) {
      state->auth_limiter = std::make_shared<RateLimiter>(10, 60);
      state->api_limiter = std::make_shared<RateLimiter>(120, 60);
    }
    request.headers.add("x-forwarded-for", "10.0." + std::to_string(a >> 8) + "." + std::to_string(a & 255));
    request.headers.add("authorization", "Bearer " + token);
    request.peer_ip = "127.0.0.1";
    return request;
  }
};

Env& env() {
  static Env instance;
  return instance;
}

void get(benchmark::State& state, std::string_view path) {
  Env& e = env();
  const std::uint64_t before = allocations.load();
  for (auto _ : state) {
    http::Request request = e.request(path);
    const http::RouteMatch match = e.service->route(request.method, request.path);
    if (auto early = e.service->answer_early(request, match)) {
      state.SkipWithError(("refused early: " + std::to_string(early->status)).c_str());
      break;
    }
    http::Response response;
    e.service->run_now([&] { response = e.service->run_handler(request, match); });
    if (response.status != 200) {
      state.SkipWithError(response.body.c_str());
      break;
    }
    benchmark::DoNotOptimize(response);
  }
  state.SetItemsProcessed(state.iterations());
  count_allocations(state, before);
}

void BM_AuthMe(benchmark::State& state) { get(state, "/api/v1/auth/me"); }
void BM_UserSettings(benchmark::State& state) { get(state, "/api/v1/users/me/settings"); }

// The route match and the general limit alone.
void BM_RouteAndLimit(benchmark::State& state) {
  Env& e = env();
  const std::uint64_t before = allocations.load();
  for (auto _ : state) {
    http::Request request = e.request("/api/v1/users/me/settings");
    const http::RouteMatch match = e.service->route(request.method, request.path);
    benchmark::DoNotOptimize(e.service->answer_early(request, match));
  }
  state.SetItemsProcessed(state.iterations());
  count_allocations(state, before);
}

// The token check alone.
void BM_Authenticate(benchmark::State& state) {
  Env& e = env();
  const http::Request request = e.request("/api/v1/auth/me");
  const std::uint64_t before = allocations.load();
  for (auto _ : state) {
    db::SharedConnection shared(*e.state->db);
    benchmark::DoNotOptimize(auth::authenticate(*e.state, request));
  }
  state.SetItemsProcessed(state.iterations());
  count_allocations(state, before);
}

BENCHMARK(BM_AuthMe);
BENCHMARK(BM_UserSettings);
BENCHMARK(BM_RouteAndLimit);
BENCHMARK(BM_Authenticate);

}  // namespace

BENCHMARK_MAIN();
