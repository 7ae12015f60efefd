// Password hashing cost, and how sign-ins share the server: Argon2 runs on the blocking pool, so a
// request answered on the I/O threads keeps its latency while sign-ins queue for the pool.
//
//   bench_auth                      # hashes per second, then probe latency idle and under load
//   TOVIK_SERVER_BIN=... bench_auth  # another server binary than ../server/tovik-server

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/loopback.hpp"
#include "bench/common/server_process.hpp"
#include "server/auth/password.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Measures password hashing in two ways: by calling the hash and verify functions in a loop, and
// by timing GET requests to a real server process while other threads sign in to it. The latency
// benchmark first asks for an account token, which starts the server on first use and registers
// the one account that the sign-in threads then log in with. That order matters, because the load
// must not begin before its account exists. The server, its temporary database and the token are
// created once and shared by the latency runs, and all HTTP traffic goes through one blocking
// exchange function.
void BM_HashPassword(benchmark::State& state) {
  for (auto _ : state) {
    auto hash = tovik::auth::hash_password_blocking("correct horse battery staple");
    benchmark::DoNotOptimize(hash);
  }
  state.counters["hashes_per_second"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                           benchmark::Counter::kIsRate);
}
BENCHMARK(BM_HashPassword)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_VerifyPassword(benchmark::State& state) {
  // Hashed once before the loop, so the timed part holds verification alone.
  const std::string stored = *tovik::auth::hash_password_blocking("correct horse battery staple");
  for (auto _ : state) {
    auto ok = tovik::auth::verify_password_blocking("correct horse battery staple", stored);
    benchmark::DoNotOptimize(ok);
  }
  state.counters["verifications_per_second"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                                  benchmark::Counter::kIsRate);
}
BENCHMARK(BM_VerifyPassword)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- a real server on a loopback port ----

using tovik::bench::connect_loopback;
using tovik::bench::free_port;
using tovik::bench::server_binary;
using tovik::bench::spawn_quiet;

// A status of 0 means that no usable reply came: the connection failed, or 12 bytes or fewer were
// read.
struct Answer {
  int status = 0;
  std::string body;
};

// One HTTP/1.1 exchange on a fresh connection; each request comes from its own forwarded address so
// the per-address limits of the sign-in routes do not interfere with the measurement.
Answer exchange(std::uint16_t port, std::string_view method, std::string_view target, std::string_view body = {},
                std::string_view extra_headers = {}) {
  static std::atomic<std::uint32_t> next_address{1};
  // The counter is atomic because the sign-in threads and the probe draw from it at once. Its low
  // 24 bits become the address: 258 gives 10.0.1.2.
  const std::uint32_t a = next_address++;
  const int fd = connect_loopback(port);
  if (fd < 0) return {};
  // Asking for the connection to be closed is what lets the read loop below treat end of stream as
  // the end of the answer. Each line in extra_headers must bring its own CRLF, since the blank
  // line that ends the headers is added separately.
  std::string request = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nhost: 127.0.0.1\r\n" +
                        "connection: close\r\nx-forwarded-for: 10." + std::to_string((a >> 16) & 255) + "." +
                        std::to_string((a >> 8) & 255) + "." + std::to_string(a & 255) + "\r\n" +
                        std::string(extra_headers);
  if (!body.empty()) {
    request += "content-type: application/json\r\ncontent-length: " + std::to_string(body.size()) + "\r\n";
  }
  request += "\r\n";
  request += body;
  for (std::size_t sent = 0; sent < request.size();) {
    // send may take only part of the request, hence the loop. MSG_NOSIGNAL turns a write to a
    // closed connection into an error return instead of a SIGPIPE that would end the benchmark.
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::string raw;
  char buffer[4096];
  while (true) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    raw.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  Answer answer;
  // "HTTP/1.1 " is 9 characters long, so the status digits start at offset 9: "HTTP/1.1 200 OK"
  // gives 200.
  if (raw.size() > 12) answer.status = std::atoi(raw.c_str() + 9);
  if (const auto split = raw.find("\r\n\r\n"); split != std::string::npos) answer.body = raw.substr(split + 4);
  return answer;
}

class Server {
 public:
  Server() {
    std::random_device random;
    dir_ = std::filesystem::temp_directory_path() / ("tovik-bench-" + std::to_string(random()));
    std::filesystem::create_directories(dir_);
    port_ = free_port();
    const std::string binary = server_binary();
    // spawn_quiet passes this list as the child's whole environment, so nothing set in the calling
    // shell reaches the server. TRUST_PROXY goes with the x-forwarded-for header that exchange
    // sends.
    std::vector<std::string> env{
        "HOST=127.0.0.1",
        "PORT=" + std::to_string(port_),
        "DATABASE_URL=sqlite:" + (dir_ / "tovik.db").string() + "?mode=rwc",
        "UPLOADS_DIR=" + (dir_ / "uploads").string(),
        "JWT_SECRET=bench-secret",
        "TRUST_PROXY=true",
    };
    pid_ = spawn_quiet(binary, std::move(env));
    // Being ready means accepting a TCP connection: one is tried about every 20 ms for up to 20
    // seconds, and closed again without a request.
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < deadline) {
      if (const int fd = connect_loopback(port_); fd >= 0) {
        ::close(fd);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    throw std::runtime_error("tovik-server did not start: " + binary);
  }
  // Waits for the process to end before removing the directory, so the server is not still using
  // its database files when they go.
  ~Server() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    std::filesystem::remove_all(dir_);
  }
  std::uint16_t port() const { return port_; }

 private:
  std::filesystem::path dir_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

// The static local starts the process on the first call, even if several threads arrive together,
// and its destructor stops it at normal program exit.
Server& server() {
  static Server instance;
  return instance;
}

// Registers the account on the first call only; later calls return the stored token.
const std::string& account_token() {
  static const std::string token = [] {
    const Answer registered =
        exchange(server().port(), "POST", "/api/v1/auth/register",
                 R"({"username":"bencher","email":"bench@example.com","password":"correct horse battery"})");
    const auto start = registered.body.find("\"token\":\"");
    if (registered.status != 201 || start == std::string::npos) {
      throw std::runtime_error("registration failed: " + std::to_string(registered.status) + " " + registered.body);
    }
    // Skips the 9 characters of "token":" so that the text up to the next quote is the token. This
    // is a plain text search, so it needs the JSON without spaces around the colon.
    const auto begin = start + 9;
    return registered.body.substr(begin, registered.body.find('"', begin) - begin);
  }();
  return token;
}

// Keeps `count` password sign-ins in flight until destroyed.
class SignInLoad {
 public:
  explicit SignInLoad(int count) {
    for (int i = 0; i < count; ++i) {
      threads_.emplace_back([this] {
        while (!stop_) {
          // Each thread waits for its answer before sending again, so 20 threads keep at most 20
          // sign-ins open, however slow the server is.
          const Answer answer = exchange(server().port(), "POST", "/api/v1/auth/login",
                                         R"({"username":"bencher","password":"correct horse battery"})");
          ++(answer.status == 200 ? completed_ : refused_);
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let the pool fill up
  }
  // The flag is checked between exchanges, so joining waits for the sign-ins still under way.
  ~SignInLoad() {
    stop_ = true;
    for (auto& thread : threads_) thread.join();
  }
  std::uint64_t completed() const { return completed_; }  // answered 200 with a token
  std::uint64_t refused() const { return refused_; }      // any other answer, or none

 private:
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> completed_{0};
  std::atomic<std::uint64_t> refused_{0};
  // Declared last so that the flag and counters the threads use are initialised before any thread
  // can start.
  std::vector<std::thread> threads_;
};

struct Probe {
  const char* target;
  bool with_token;
};

// arg 0: which probe; arg 1: sign-ins kept in flight meanwhile.
constexpr Probe probes[] = {
    {"/api/v1/no-such-route", false},  // answered by the router on the I/O threads
    {"/api/v1/auth/me", true},         // a handler: runs on the blocking pool with the sign-ins
};

void BM_ProbeLatency(benchmark::State& state) {
  const Probe& probe = probes[state.range(0)];
  // Fetching the token here, before the load is created, also makes sure the account exists for
  // the sign-ins.
  const std::string auth_header = "authorization: Bearer " + account_token() + "\r\n";
  std::optional<SignInLoad> load;
  if (state.range(1) > 0) load.emplace(static_cast<int>(state.range(1)));
  std::vector<double> samples;
  const auto started = Clock::now();
  for (auto _ : state) {
    // The time covers the whole exchange: connecting, sending, and reading until the server
    // closes.
    const auto begin = Clock::now();
    const Answer answer = exchange(server().port(), "GET", probe.target, {}, probe.with_token ? auth_header : "");
    const std::chrono::duration<double> elapsed = Clock::now() - begin;
    if (answer.status == 0) state.SkipWithError("no answer");
    // Manual time is given in seconds, while the samples kept for the percentiles are in
    // milliseconds.
    state.SetIterationTime(elapsed.count());
    samples.push_back(elapsed.count() * 1000.0);
  }
  const std::chrono::duration<double> wall = Clock::now() - started;
  std::sort(samples.begin(), samples.end());
  // With 300 sorted samples, p50 is index 150 and p99 is index 300 * 99 / 100 = 297, which leaves
  // two samples above it.
  state.counters["p50_ms"] = samples[samples.size() / 2];
  state.counters["p99_ms"] = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
  state.counters["max_ms"] = samples.back();
  if (load) {
    state.counters["sign_ins_per_second"] = static_cast<double>(load->completed()) / wall.count();
    state.counters["refused_sign_ins"] = static_cast<double>(load->refused());
  }
  state.SetLabel(std::string(probe.target) + (load ? " during sign-ins" : " idle"));
}
// The product gives four runs, each probe with 0 and with 20 sign-in threads. The fixed iteration
// count gives them equally many samples, so their percentiles compare.
BENCHMARK(BM_ProbeLatency)
    ->ArgsProduct({{0, 1}, {0, 20}})
    ->ArgNames({"probe", "sign_ins"})
    ->Iterations(300)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

// A filter that selects only the hash benchmarks never starts a server, because only the latency
// benchmark asks for one.
BENCHMARK_MAIN();
