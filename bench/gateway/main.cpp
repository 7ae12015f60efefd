// Gateway benchmarks against a real tovik-server process and a bare Beast broadcast server:
//
//   bench_gateway fanout [--clients 100,1000,5000] [--rounds 200] [--stalled]
//   bench_gateway hold [--clients 10000] [--rest-seconds 35]
//   bench_gateway voice [--clients 1000] [--voice-users 200] [--seconds 30] [--interval-ms 1000] [--rounds 200]
//   bench_gateway load [--clients 5000,10000] [--rates 10,50] [--seconds 20] [--storm-seconds 300]
//
// The server binary comes from --server or TOVIK_SERVER_BIN. Fan-out: every client is subscribed to
// one channel; a round is one "typing_start" (one "user_typing" broadcast to all of them), timed from
// the send to the frame of the last client, beside bench_gateway_bare_server (the ceiling). Holding: idle authenticated connections; resident memory
// per connection and CPU at rest of the server process. Voice: `--voice-users` users join and leave
// the voice channels of one server in a loop (join, wait for their own "voice_state_update", stay
// `--interval-ms`, leave, wait as long) beside `--clients` further members, all connected; measured
// are the delivery of each join's "voice_state_update" to every member's connection, and the
// fan-out of one "send_message" to everybody, first without voice traffic and then beside it.
// Load: the members connect at once (a mass reconnect: the time until every client has its first
// frame and until the announcements settle, and the queue-full lines the server logged; each is
// waited for at most `--storm-seconds`), then
// messages are posted over HTTP at each rate for `--seconds`, open loop, each stamped with its
// scheduled time; lean clients in separate processes (bench_gateway receive) time every delivery.
// Reported per rate: delivery and POST percentiles, frames delivered of those expected, delivered
// frames per second, server CPU per delivered frame, the receivers' own CPU in that phase and the
// server's resident memory at its end (and its peak so far), beside
// the bare broadcast server fed over one WebSocket at the same rate. Each rate also gets a "kept up"
// line (see kept_up), and each member count a closing "knee" line: the highest of the rates, tried
// from the lowest, up to which the server kept up, for tovik and bare; a list such as
// --rates 20,50,100,200 brackets the rate at which a server starts to fall behind.
// A side that measured nothing (its server did not start, its clients did not connect, no message
// went through or no frame arrived) prints a FAILED line instead of figures, and the run exits 1.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <deque>
#include <iterator>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "bench/common/loopback.hpp"
#include "bench/gateway/receiver.hpp"
#include "bench/gateway/swarm.hpp"
#include "server/auth/jwt.hpp"
#include "server/db/pool.hpp"
#include "shared/ids.hpp"

namespace tovik::bench {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::string_view secret = "bench-gateway-secret";

struct Args {
  std::string mode;
  std::vector<std::size_t> clients;
  std::size_t rounds = 200;
  bool stalled = false;
  int rest_seconds = 35;
  std::size_t voice_users = 200;
  int seconds = 30;
  int interval_ms = 1000;
  std::vector<double> rates;
  int storm_seconds = 300;
  std::string server_bin;
};

std::vector<std::size_t> parse_list(const std::string& text) {
  std::vector<std::size_t> values;
  std::stringstream stream(text);
  for (std::string item; std::getline(stream, item, ',');) values.push_back(std::stoul(item));
  return values;
}

std::uint16_t free_port() {
  static std::mt19937 random(std::random_device{}());
  return static_cast<std::uint16_t>(20000 + random() % 10000);
}

void raise_file_limit() {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

// A child process whose output goes to a file.
class Child {
 public:
  Child(const std::string& binary, std::vector<std::string> args, std::vector<std::string> env, const fs::path& log)
      : log_(log) {
    pid_ = fork();
    if (pid_ == 0) {
      const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(fd, 1);
      dup2(fd, 2);
      std::vector<char*> argv{const_cast<char*>(binary.c_str())};
      for (auto& arg : args) argv.push_back(arg.data());
      argv.push_back(nullptr);
      std::vector<char*> envp;
      for (auto& entry : env) envp.push_back(entry.data());
      envp.push_back(nullptr);
      execve(binary.c_str(), argv.data(), envp.data());
      _exit(127);
    }
  }
  ~Child() {
    if (exited_) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }

  // False after `timeout`, or as soon as the process has ended without printing `text`.
  bool wait_for_output(std::string_view text, std::chrono::seconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      std::ifstream in(log_);
      const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (content.find(text) != std::string::npos) return true;
      if (exited_) return false;
      exited_ = waitpid(pid_, nullptr, WNOHANG) == pid_;  // read the output once more before giving up
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
  fs::path log_;
};

// A "Vm...:" figure of /proc/PID/status in KiB: VmRSS (resident now) or VmHWM (the peak).
long status_kib(pid_t pid, std::string_view field) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field)) return std::stol(line.substr(field.size()));
  }
  return -1;
}

long resident_kib(pid_t pid) { return status_kib(pid, "VmRSS:"); }

// User plus system CPU time of the process, in seconds.
double cpu_seconds(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::stringstream fields(content.substr(content.rfind(')') + 2));
  std::vector<std::string> values((std::istream_iterator<std::string>(fields)), std::istream_iterator<std::string>());
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  return (std::stod(values[11]) + std::stod(values[12])) / ticks;
}

// A tovik-server on a fresh database, with `users` accounts; `shared_server` puts all of them in one
// server with one channel, whose id is returned.
class TovikServer {
 public:
  TovikServer(const std::string& binary, std::uint16_t port, std::vector<std::string> extra_env = {}) : port_(port) {
    dir_ = fs::temp_directory_path() / fmt::format("tovik-bench-{}", new_id());
    fs::create_directories(dir_);
    std::vector<std::string> env{"HOST=127.0.0.1", fmt::format("PORT={}", port),
                                 fmt::format("DATABASE_URL=sqlite:{}?mode=rwc", (dir_ / "tovik.db").string()),
                                 fmt::format("UPLOADS_DIR={}", (dir_ / "uploads").string()),
                                 fmt::format("JWT_SECRET={}", secret), "TRUST_PROXY=1"};
    for (auto& entry : extra_env) env.push_back(std::move(entry));
    child_.emplace(binary, std::vector<std::string>{}, env, dir_ / "server.log");
    ready_ = child_->wait_for_output("Tovik server listening on", 30s);
    db::Options options;
    options.path = (dir_ / "tovik.db").string();
    pool_ = db::Pool::create(options);
  }
  ~TovikServer() {
    child_.reset();
    pool_.reset();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  bool ready() const { return ready_; }
  pid_t pid() const { return child_->pid(); }
  fs::path log_path() const { return dir_ / "server.log"; }
  std::uint16_t port() const { return port_; }

  // Creates the accounts and gives their tokens; with `shared_channel`, all join one server.
  std::vector<std::string> seed(std::size_t users, std::optional<std::string>* shared_channel) {
    std::vector<std::string> tokens;
    auto tx = db::begin_immediate(*pool_);
    if (!tx) return tokens;
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < users; ++i) {
      const auto id = new_id();
      const auto name = fmt::format("bench{}", i);
      (void)tx->conn().execute("INSERT INTO users (id, username, password_hash, display_name, created_at) "
                               "VALUES (?, ?, 'x', ?, '2024-01-01T00:00:00+00:00')",
                               id, name, name);
      tokens.push_back(auth::create_token(secret, id, name, 0, tovik::now()).value_or(""));
      ids.push_back(id);
    }
    if (shared_channel) {
      const auto server_id = new_id();
      const auto channel_id = new_id();
      (void)tx->conn().execute("INSERT INTO servers (id, name, owner_id, encryption_key, created_at) "
                               "VALUES (?, 'Bench', ?, '', '2024-01-01T00:00:00+00:00')",
                               server_id, ids.front());
      (void)tx->conn().execute("INSERT INTO channels (id, server_id, name, created_at) "
                               "VALUES (?, ?, 'general', '2024-01-01T00:00:00+00:00')",
                               channel_id, server_id);
      for (const auto& id : ids) {
        (void)tx->conn().execute("INSERT INTO memberships (user_id, server_id, joined_at) "
                                 "VALUES (?, ?, '2024-01-01T00:00:00+00:00')",
                                 id, server_id);
      }
      *shared_channel = channel_id;
      server_id_ = server_id;
    }
    (void)tx->commit();
    user_ids_ = std::move(ids);
    return tokens;
  }

  const std::vector<std::string>& user_ids() const { return user_ids_; }

  // For the shared server of `seed`: a default role that lets everybody view channels and write,
  // and `count` voice channels, whose ids are returned.
  std::vector<std::string> add_voice_channels(std::size_t count) {
    std::vector<std::string> channels;
    auto tx = db::begin_immediate(*pool_);
    if (!tx) return channels;
    (void)tx->conn().execute("INSERT INTO roles (id, server_id, name, permissions, position, is_default, created_at) "
                             "VALUES (?, ?, 'everyone', 385, 0, 1, '2024-01-01T00:00:00+00:00')",
                             new_id(), server_id_);
    for (std::size_t i = 0; i < count; ++i) {
      channels.push_back(new_id());
      (void)tx->conn().execute("INSERT INTO channels (id, server_id, name, created_at, channel_type) "
                               "VALUES (?, ?, ?, '2024-01-01T00:00:00+00:00', 'voice')",
                               channels.back(), server_id_, fmt::format("voice{}", i));
    }
    (void)tx->commit();
    return channels;
  }

 private:
  std::uint16_t port_;
  fs::path dir_;
  std::optional<Child> child_;
  std::shared_ptr<db::Pool> pool_;
  std::string server_id_;
  std::vector<std::string> user_ids_;
  bool ready_ = false;
};

class BareServer {
 public:
  explicit BareServer(std::uint16_t port) {
    log_ = fs::temp_directory_path() / fmt::format("tovik-bench-bare-{}.log", port);
    const auto binary = fs::read_symlink("/proc/self/exe").parent_path() / "bench_gateway_bare_server";
    child_.emplace(binary.string(), std::vector<std::string>{std::to_string(port)}, std::vector<std::string>{}, log_);
    ready_ = child_->wait_for_output("listening on", 30s);
    if (!ready_) {
      std::ifstream in(log_);
      const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      fmt::print(stderr, "bare: the server on port {} did not start listening: {}\n", port,
                 content.empty() ? "(no output)" : content);
    }
  }
  ~BareServer() {
    child_.reset();
    std::error_code ignored;
    fs::remove(log_, ignored);
  }
  bool ready() const { return ready_; }
  pid_t pid() const { return child_->pid(); }
  fs::path log_path() const { return log_; }

 private:
  fs::path log_;
  std::optional<Child> child_;
  bool ready_ = false;
};

struct Summary {
  double p50_ms = 0;
  double p99_ms = 0;
  double max_ms = 0;
  double first_p50_ms = 0;  // from the send to the first client's frame: the server's own handling
  std::size_t completed = 0;
  std::size_t receivers = 0;  // clients still connected and reading at the end
};

struct Samples {
  std::vector<Clock::duration> last;
  std::vector<Clock::duration> first;
};

double p50_ms(std::vector<Clock::duration> samples) {
  if (samples.empty()) return 0;
  std::ranges::sort(samples);
  return std::chrono::duration<double, std::milli>(samples[samples.size() / 2]).count();
}

Summary summarise(const Samples& rounds) {
  auto samples = rounds.last;
  Summary summary;
  summary.first_p50_ms = p50_ms(rounds.first);
  summary.completed = samples.size();
  if (samples.empty()) return summary;
  std::ranges::sort(samples);
  const auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  summary.p50_ms = ms(samples[samples.size() / 2]);
  summary.p99_ms = ms(samples[std::min(samples.size() - 1, samples.size() * 99 / 100)]);
  summary.max_ms = ms(samples.back());
  return summary;
}

unsigned client_threads() { return std::max(2u, std::thread::hardware_concurrency() / 2); }

// Rounds of one broadcast each, rotating the sender among the reading clients: `rounds` of them, or
// as many as fit before `until`.
Samples run_rounds(Swarm& swarm, const std::string& frame, std::size_t rounds,
                   std::optional<Clock::time_point> until = std::nullopt) {
  Samples samples;
  for (std::size_t r = 0; until ? Clock::now() < *until : r < rounds; ++r) {
    if (auto took = swarm.round(r % swarm.size(), frame, swarm.reading_clients(), 10s)) {
      samples.last.push_back(*took);
      samples.first.push_back(swarm.last_round_first_frame());
    }
    std::this_thread::sleep_for(5ms);
  }
  return samples;
}

// Lets one client's queue and socket fill: every reading client sends one frame, so the stalled
// client is offered as many broadcasts as there are clients.
void stall_one_client(Swarm& swarm, const std::string& frame) {
  const auto before = swarm.marked_frames();
  swarm.send_from_all(frame);
  const auto expected = swarm.reading_clients() * swarm.reading_clients();
  const auto deadline = Clock::now() + 60s;
  while (swarm.marked_frames() - before < expected && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
}

// Connects one authenticated client per token and waits until the announcements of the connect
// storm are read.
bool connect_and_settle(Swarm& swarm, const std::vector<std::string>& tokens, std::size_t stalled) {
  const auto started = Clock::now();
  if (!swarm.connect(tokens, stalled)) {
    fmt::print(stderr, "tovik: could not connect {} clients\n", tokens.size());
    return false;
  }
  fmt::print("  tovik: {} clients connected and started in {:.1f} s\n", tokens.size(),
             std::chrono::duration<double>(Clock::now() - started).count());
  swarm.settle(2s);  // every client has read the presence announcements of the others
  if (Clock::now() - started > 20s) {
    // Clients that fell behind the storm answered Pings late; wait out their read time-outs.
    std::this_thread::sleep_for(46s);
    if (const auto again = swarm.reconnect_closed()) {
      fmt::print("  tovik: {} clients fell behind the connect storm and were timed out; connected them again\n",
                 again);
      swarm.settle(2s);
    }
  }
  return true;
}

std::optional<Summary> fanout_tovik(const Args& args, std::size_t clients) {
  TovikServer server(args.server_bin, free_port());
  if (!server.ready()) return std::nullopt;
  std::optional<std::string> channel;
  const auto tokens = server.seed(clients, &channel);
  Swarm swarm({.port = server.port(), .authenticate = true, .threads = client_threads()});
  if (!connect_and_settle(swarm, tokens, args.stalled ? 1 : 0)) return std::nullopt;
  const std::string frame = R"({"type":"typing_start","data":{"channel_id":")" + *channel + "\"}}";
  if (args.stalled) stall_one_client(swarm, frame);
  std::this_thread::sleep_for(5s);  // the senders' rate windows start afresh
  auto summary = summarise(run_rounds(swarm, frame, args.rounds));
  summary.receivers = swarm.reading_clients();
  return summary;
}

std::optional<Summary> fanout_bare(const Args& args, std::size_t clients) {
  const auto port = free_port();
  BareServer server(port);
  if (!server.ready()) return std::nullopt;
  Swarm swarm({.port = port, .authenticate = false, .threads = client_threads()});
  if (!swarm.connect_anonymous(clients, args.stalled ? 1 : 0)) {
    fmt::print(stderr, "bare: could not connect {} clients\n", clients);
    return std::nullopt;
  }
  const std::string frame = R"({"type":"user_typing","data":{"channel_id":"c","user_id":"u","username":"n"}})";
  if (args.stalled) stall_one_client(swarm, frame);
  auto summary = summarise(run_rounds(swarm, frame, args.rounds));
  summary.receivers = swarm.reading_clients();
  return summary;
}

void print_summary(std::string_view name, const std::optional<Summary>& summary) {
  if (!summary) {
    fmt::print("  {:<6} failed\n", name);
    return;
  }
  fmt::print("  {:<6} last frame p50 {:8.3f} ms  p99 {:8.3f} ms  max {:8.3f} ms;  first frame p50 {:7.3f} ms  "
             "({} rounds, {} receivers)\n",
             name, summary->p50_ms, summary->p99_ms, summary->max_ms, summary->first_p50_ms, summary->completed,
             summary->receivers);
}

int fanout(const Args& args) {
  bool failed = false;
  for (const auto clients : args.clients.empty() ? std::vector<std::size_t>{100, 1000, 5000} : args.clients) {
    fmt::print("fan-out to {} clients{}:\n", clients, args.stalled ? " (one of them stopped reading)" : "");
    std::fflush(stdout);
    const auto tovik = fanout_tovik(args, clients);
    const auto bare = fanout_bare(args, clients);
    print_summary("tovik", tovik);
    print_summary("bare", bare);
    if (tovik && bare && bare->p99_ms > 0) {
      fmt::print("  ratio  p50 {:.2f}x   p99 {:.2f}x\n", tovik->p50_ms / bare->p50_ms, tovik->p99_ms / bare->p99_ms);
    }
    std::fflush(stdout);
    if (!tovik || !bare) failed = true;
  }
  return failed ? 1 : 0;
}

void report_holding(std::string_view name, pid_t pid, long before_kib, std::size_t clients, int rest_seconds) {
  std::this_thread::sleep_for(5s);
  const long after_kib = resident_kib(pid);
  const double cpu_before = cpu_seconds(pid);
  std::this_thread::sleep_for(std::chrono::seconds(rest_seconds));
  const double cpu_after = cpu_seconds(pid);
  fmt::print("  {:<6} resident {} KiB -> {} KiB: {:.2f} KiB per connection; CPU at rest {:.2f} % of one core "
             "over {} s\n",
             name, before_kib, after_kib, static_cast<double>(after_kib - before_kib) / clients,
             100.0 * (cpu_after - cpu_before) / rest_seconds, rest_seconds);
  std::fflush(stdout);
}

int hold(const Args& args) {
  const std::size_t clients = args.clients.empty() ? 10000 : args.clients.front();
  fmt::print("holding {} idle connections:\n", clients);
  {
    TovikServer server(args.server_bin, free_port());
    if (!server.ready()) return 1;
    const auto tokens = server.seed(clients, nullptr);
    std::this_thread::sleep_for(2s);
    const long before = resident_kib(server.pid());
    Swarm swarm({.port = server.port(), .authenticate = true, .threads = client_threads()});
    if (!swarm.connect(tokens)) {
      fmt::print(stderr, "tovik: could not connect {} clients\n", clients);
      return 1;
    }
    report_holding("tovik", server.pid(), before, clients, args.rest_seconds);
  }
  {
    const auto port = free_port();
    BareServer server(port);
    if (!server.ready()) return 1;
    const long before = resident_kib(server.pid());
    Swarm swarm({.port = port, .authenticate = false, .threads = client_threads()});
    if (!swarm.connect_anonymous(clients)) return 1;
    report_holding("bare", server.pid(), before, clients, args.rest_seconds);
  }
  return 0;
}

// Voice users joining and leaving in a loop, and what their members see of it. The driver thread
// sends the joins and leaves; the swarm's reading threads hand every frame to `observe`.
class VoiceChurn {
 public:
  VoiceChurn(std::size_t first_client, std::vector<std::string> user_ids, std::vector<std::string> channels)
      : first_client_(first_client), user_ids_(std::move(user_ids)), channels_(std::move(channels)),
        slots_(user_ids_.size()) {
    for (std::size_t i = 0; i < user_ids_.size(); ++i) index_.emplace(user_ids_[i], i);
    for (auto& shard : deliveries_) shard.times.reserve(1 << 18);
  }

  void observe(std::size_t client, std::string_view text, Clock::time_point arrived) {
    const bool update = text.starts_with(R"({"type":"voice_state_update")");
    const bool removal = !update && text.starts_with(R"({"type":"voice_state_remove")");
    if (!update && !removal) {
      if (text.starts_with(R"({"type":"error")")) errors_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    const auto found = index_.find(field(text, R"("user_id":")"));
    if (found == index_.end()) return;
    Slot& slot = slots_[found->second];
    const bool own = client == first_client_ + found->second;
    const auto arrived_ns = ns(arrived);
    if (update) {
      // A delivery late enough to overlap the user's next join (to another channel) is not counted.
      if (field(text, R"("channel_id":")") != channels_[slot.channel.load()]) {
        stale_.fetch_add(1, std::memory_order_relaxed);
        return;
      }
      {
        auto& shard = deliveries_[client % deliveries_.size()];
        const std::lock_guard lock(shard.mutex);
        shard.times.push_back(std::chrono::nanoseconds(arrived_ns - slot.join_sent.load()));
      }
      int joining = Slot::joining;
      if (own && slot.phase.compare_exchange_strong(joining, Slot::in_voice)) slot.since.store(arrived_ns);
    } else if (own) {
      int leaving = Slot::leaving;
      if (slot.phase.compare_exchange_strong(leaving, Slot::out)) slot.since.store(arrived_ns);
    }
  }

  // Joins (each to the next channel), stays `interval` after its own "voice_state_update", leaves,
  // waits `interval` after its own "voice_state_remove", for every user, until `length` has passed;
  // then everybody leaves.
  void drive(Swarm& swarm, Clock::duration length, std::chrono::milliseconds interval) {
    const auto start = ns(Clock::now());
    const auto interval_ns = std::chrono::nanoseconds(interval).count();
    const auto stuck_after_ns = std::chrono::nanoseconds(10s).count();
    for (std::size_t i = 0; i < slots_.size(); ++i) {
      slots_[i].since = start - interval_ns * static_cast<std::int64_t>(i) / static_cast<std::int64_t>(slots_.size());
    }
    const auto end = Clock::now() + length;
    while (Clock::now() < end) {
      const auto now = ns(Clock::now());
      for (std::size_t i = 0; i < slots_.size(); ++i) {
        Slot& slot = slots_[i];
        const int phase = slot.phase.load();
        const auto waited = now - slot.since.load();
        if (phase == Slot::out && waited >= interval_ns) {
          slot.channel = (i + slot.joins++) % channels_.size();
          slot.join_sent = now;
          slot.since = now;
          slot.phase = Slot::joining;
          joins_.fetch_add(1);
          swarm.send(first_client_ + i, join_frame(channels_[slot.channel]));
        } else if (phase == Slot::in_voice && waited >= interval_ns) {
          slot.since = now;
          slot.phase = Slot::leaving;
          swarm.send(first_client_ + i, leave_frame);
        } else if ((phase == Slot::joining || phase == Slot::leaving) && waited >= stuck_after_ns) {
          stuck_.fetch_add(1);
          slot.since = now;
          slot.phase = Slot::out;
        }
      }
      std::this_thread::sleep_for(1ms);
    }
    for (std::size_t i = 0; i < slots_.size(); ++i) {
      if (slots_[i].phase.exchange(Slot::out) != Slot::out) swarm.send(first_client_ + i, leave_frame);
    }
  }

  void report(std::size_t receivers, Clock::duration length) {
    Samples samples;
    for (auto& shard : deliveries_) {
      const std::lock_guard lock(shard.mutex);
      samples.last.insert(samples.last.end(), shard.times.begin(), shard.times.end());
    }
    const auto summary = summarise(samples);
    const auto joins = joins_.load();
    const double seconds = std::chrono::duration<double>(length).count();
    fmt::print("  voice_state_update delivery p50 {:8.3f} ms  p99 {:8.3f} ms  max {:8.3f} ms\n", summary.p50_ms,
               summary.p99_ms, summary.max_ms);
    fmt::print("  {} joins ({:.1f} per s), {} deliveries of {} expected ({} connections each), {} late, {} joins "
               "or leaves unanswered after 10 s, {} error frames\n",
               joins, static_cast<double>(joins) / seconds, summary.completed, joins * receivers, receivers,
               stale_.load(), stuck_.load(), errors_.load());
  }

 private:
  struct Slot {
    enum Phase : int { out, joining, in_voice, leaving };
    std::atomic<int> phase{out};
    std::atomic<std::int64_t> since{0};      // when the phase began (ns)
    std::atomic<std::int64_t> join_sent{0};  // when the current join was sent (ns)
    std::atomic<std::size_t> channel{0};     // index of the current join's channel
    std::size_t joins = 0;                   // driver thread only
  };

  static std::int64_t ns(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  }
  // The text value after `key` (which ends in the opening quote).
  static std::string_view field(std::string_view text, std::string_view key) {
    const auto at = text.find(key);
    if (at == std::string_view::npos) return {};
    const auto begin = at + key.size();
    return text.substr(begin, text.find('"', begin) - begin);
  }
  static std::string join_frame(const std::string& channel) {
    return R"({"type":"voice_join","data":{"channel_id":")" + channel + "\"}}";
  }
  static constexpr std::string_view leave_frame_text = R"({"type":"voice_leave","data":null})";
  const std::string leave_frame{leave_frame_text};

  std::size_t first_client_;
  std::vector<std::string> user_ids_;
  std::vector<std::string> channels_;
  std::unordered_map<std::string_view, std::size_t> index_;
  std::vector<Slot> slots_;
  // By receiving client, so that the reading threads do not queue for one lock at every frame.
  struct Deliveries {
    std::mutex mutex;
    std::vector<Clock::duration> times;
  };
  std::array<Deliveries, 64> deliveries_;
  std::atomic<std::uint64_t> joins_{0};
  std::atomic<std::uint64_t> stale_{0};
  std::atomic<std::uint64_t> stuck_{0};
  std::atomic<std::uint64_t> errors_{0};
};

int voice(const Args& args) {
  const std::size_t members = args.clients.empty() ? 1000 : args.clients.front();
  const std::size_t voice_users = args.voice_users;
  constexpr std::size_t voice_channels = 4;
  const auto length = std::chrono::seconds(args.seconds);
  fmt::print("voice: {} users joining and leaving {} voice channels of one server for {} s (interval {} ms) "
             "beside {} further members:\n",
             voice_users, voice_channels, args.seconds, args.interval_ms, members);
  std::fflush(stdout);
  TovikServer server(args.server_bin, free_port(),
                     {"LIVEKIT_URL=wss://media.invalid", "LIVEKIT_API_KEY=bench-media-key",
                      "LIVEKIT_API_SECRET=bench-media-secret"});
  if (!server.ready()) return 1;
  std::optional<std::string> channel;
  const auto tokens = server.seed(members + voice_users, &channel);
  const auto channels = server.add_voice_channels(voice_channels);
  VoiceChurn churn(members, std::vector<std::string>(server.user_ids().begin() + members, server.user_ids().end()),
                   channels);
  Swarm swarm({.port = server.port(),
               .marker = "\"new_message\"",
               .authenticate = true,
               // Every join and leave reaches every connection: the clients read about 150,000 frames a
               // second, and with half the cores they, not the server, set the pace on a busy machine.
               .threads = std::max(2u, std::thread::hardware_concurrency()),
               .on_frame = [&churn](std::size_t client, std::string_view text, Clock::time_point arrived) {
                 churn.observe(client, text, arrived);
               }});
  if (!connect_and_settle(swarm, tokens, 0)) return 1;
  const std::string frame =
      R"({"type":"send_message","data":{"channel_id":")" + *channel + R"(","content":"bench","nonce":""}})";
  std::this_thread::sleep_for(5s);  // the senders' rate windows start afresh

  auto alone = summarise(run_rounds(swarm, frame, args.rounds));
  alone.receivers = swarm.reading_clients();
  std::thread driver([&] { churn.drive(swarm, length, std::chrono::milliseconds(args.interval_ms)); });
  auto beside = summarise(run_rounds(swarm, frame, 0, Clock::now() + length));
  driver.join();
  beside.receivers = swarm.reading_clients();
  swarm.settle(2s);

  fmt::print("  message fan-out (new_message to every connection), without and beside the voice traffic:\n");
  print_summary("alone", alone);
  print_summary("voice", beside);
  if (alone.p99_ms > 0) {
    fmt::print("  ratio  p50 {:.2f}x   p99 {:.2f}x\n", beside.p50_ms / alone.p50_ms, beside.p99_ms / alone.p99_ms);
  }
  churn.report(swarm.reading_clients(), length);
  std::fflush(stdout);
  return 0;
}

// --- Open-loop load: messages posted over HTTP at a fixed rate, received by lean clients in
// separate processes (bench_gateway receive), beside the bare broadcast server at the same N and R.

// One receiver process, steered through its standard input and output.
class ReceiverProcess {
 public:
  ReceiverProcess(std::uint16_t port, const std::string& tokens_file, std::size_t first, std::size_t count) {
    int to_child[2];
    int from_child[2];
    if (pipe(to_child) != 0 || pipe(from_child) != 0) return;
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    pid_ = fork();
    if (pid_ == 0) {
      dup2(to_child[0], 0);
      dup2(from_child[1], 1);
      ::close(to_child[1]);
      ::close(from_child[0]);
      const std::vector<std::string> args{self, "receive", std::to_string(port), tokens_file, std::to_string(first),
                                          std::to_string(count)};
      std::vector<char*> argv;
      for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
      argv.push_back(nullptr);
      execv(self.c_str(), argv.data());
      _exit(127);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    to_ = to_child[1];
    from_ = fdopen(from_child[0], "r");
  }
  ~ReceiverProcess() {
    if (to_ >= 0) {
      (void)::write(to_, "quit\n", 5);
      ::close(to_);
    }
    if (from_) std::fclose(from_);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  ReceiverProcess(const ReceiverProcess&) = delete;
  ReceiverProcess& operator=(const ReceiverProcess&) = delete;

  void send(std::string_view command) {
    const std::string line = std::string(command) + "\n";
    (void)::write(to_, line.data(), line.size());
  }
  std::string read_line() {
    std::string line;
    for (int c = std::fgetc(from_); c != EOF && c != '\n'; c = std::fgetc(from_)) line.push_back(static_cast<char>(c));
    return line;
  }
  std::string ask(std::string_view command) {
    send(command);
    return read_line();
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  FILE* from_ = nullptr;
};

struct ReceiverReport {
  std::uint64_t frames = 0;
  std::uint64_t marked = 0;
  std::size_t ready = 0;
  std::size_t closed = 0;
  std::int64_t ready_ns = 0;
  std::size_t presence_min = std::numeric_limits<std::size_t>::max();
  double cpu = 0;
  std::vector<std::uint64_t> histogram;  // 100 µs buckets

  void add(const std::string& line) {
    std::stringstream fields(line.substr(line.find(' ') + 1));
    for (std::string field; fields >> field;) {
      const auto eq = field.find('=');
      const auto key = field.substr(0, eq);
      const auto value = field.substr(eq + 1);
      if (key == "frames") frames += std::stoull(value);
      else if (key == "marked") marked += std::stoull(value);
      else if (key == "ready") ready += std::stoull(value);
      else if (key == "closed") closed += std::stoull(value);
      else if (key == "ready_ns") ready_ns = std::max<std::int64_t>(ready_ns, std::stoll(value));
      else if (key == "presence_min") presence_min = std::min<std::size_t>(presence_min, std::stoull(value));
      else if (key == "cpu") cpu += std::stod(value);
      else if (key == "hist" && !value.empty()) {
        std::stringstream pairs(value);
        for (std::string pair; std::getline(pairs, pair, ',');) {
          const auto colon = pair.find(':');
          const auto bucket = std::stoull(pair.substr(0, colon));
          if (histogram.size() <= bucket) histogram.resize(bucket + 1);
          histogram[bucket] += std::stoull(pair.substr(colon + 1));
        }
      }
    }
  }
  double percentile_ms(double fraction) const {
    std::uint64_t total = 0;
    for (const auto count : histogram) total += count;
    if (total == 0) return 0;
    const auto wanted = static_cast<std::uint64_t>(static_cast<double>(total) * fraction);
    std::uint64_t seen = 0;
    for (std::size_t i = 0; i < histogram.size(); ++i) {
      seen += histogram[i];
      if (seen > wanted) return static_cast<double>(i + 1) / 10.0;
    }
    return static_cast<double>(histogram.size()) / 10.0;
  }
  // What arrived between `earlier` (a report of the same measurement) and this one.
  ReceiverReport since(const ReceiverReport& earlier) const {
    ReceiverReport later = *this;
    later.marked -= std::min(later.marked, earlier.marked);
    for (std::size_t i = 0; i < std::min(later.histogram.size(), earlier.histogram.size()); ++i) {
      later.histogram[i] -= std::min(later.histogram[i], earlier.histogram[i]);
    }
    return later;
  }
};

// The clients, spread over `processes` receiver processes.
class ReceiverFleet {
 public:
  ReceiverFleet(std::uint16_t port, const std::string& tokens_file, std::size_t clients, std::size_t processes)
      : clients_(clients) {
    for (std::size_t p = 0; p < processes; ++p) {
      const std::size_t first = clients * p / processes;
      const std::size_t last = clients * (p + 1) / processes;
      processes_.push_back(std::make_unique<ReceiverProcess>(port, tokens_file, first, last - first));
    }
  }

  // Frames, ready clients and closed clients over all processes.
  std::tuple<std::uint64_t, std::size_t, std::size_t> status() {
    std::uint64_t frames = 0;
    std::size_t ready = 0;
    std::size_t closed = 0;
    for (auto& process : processes_) process->send("status");
    for (auto& process : processes_) {
      std::stringstream fields(process->read_line());
      std::string word;
      std::uint64_t f = 0;
      std::size_t r = 0;
      std::size_t c = 0;
      fields >> word >> f >> r >> c;
      frames += f;
      ready += r;
      closed += c;
    }
    return {frames, ready, closed};
  }

  // Waits until every client is ready (or `timeout`); false when some never became ready.
  bool wait_ready(std::chrono::seconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      const auto [frames, ready, closed] = status();
      if (ready + closed >= clients_) return closed == 0;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // Waits until no frame arrived for `quiet`; gives when the last one arrived.
  Clock::time_point settle(std::chrono::milliseconds quiet, std::chrono::seconds timeout) {
    auto [seen, ready, closed] = status();
    auto last_change = Clock::now();
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() - last_change < quiet && Clock::now() < deadline) {
      std::this_thread::sleep_for(50ms);
      const auto [frames, r, c] = status();
      if (frames != seen) {
        seen = frames;
        last_change = Clock::now();
      }
    }
    return last_change;
  }

  void reset() {
    for (auto& process : processes_) process->send("reset");
    for (auto& process : processes_) process->read_line();
  }

  ReceiverReport report() {
    ReceiverReport total;
    for (auto& process : processes_) process->send("report");
    for (auto& process : processes_) total.add(process->read_line());
    return total;
  }

 private:
  std::size_t clients_;
  std::vector<std::unique_ptr<ReceiverProcess>> processes_;
};

std::size_t receiver_processes(std::size_t clients) { return std::clamp<std::size_t>(clients / 1250, 1, 8); }


bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const auto sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

// The status of one HTTP answer on a keep-alive connection, its body skipped; 0 when it failed.
int read_answer(int fd, std::string& buffer) {
  while (true) {
    const auto end = buffer.find("\r\n\r\n");
    if (end != std::string::npos) {
      std::string head = buffer.substr(0, end);
      std::ranges::transform(head, head.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      const auto length_at = head.find("content-length: ");
      std::size_t length = 0;
      if (length_at != std::string::npos && length_at < end) length = std::stoul(buffer.substr(length_at + 16));
      if (buffer.size() >= end + 4 + length) {
        const int status = std::atoi(buffer.c_str() + 9);
        buffer.erase(0, end + 4 + length);
        return status;
      }
    }
    char chunk[16384];
    const auto got = ::recv(fd, chunk, sizeof chunk, 0);
    if (got <= 0) return 0;
    buffer.append(chunk, static_cast<std::size_t>(got));
  }
}

std::int64_t steady_ns(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

struct PostResults {
  std::vector<Clock::duration> latencies;  // from the scheduled send to the answer
  std::size_t sent = 0;
  std::size_t failed = 0;
};

// Sends `rate` messages a second for `length`, each at its scheduled time whatever the answers
// before it (open loop), from a pool of keep-alive connections. `send_one` writes one message on
// a connection and waits for its outcome.
template <class Connect, class SendOne>
PostResults open_loop(double rate, Clock::duration length, std::size_t senders, Connect connect, SendOne send_one) {
  PostResults results;
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<std::pair<std::size_t, Clock::time_point>> due;
  bool done = false;
  std::vector<std::thread> threads;
  for (std::size_t s = 0; s < senders; ++s) {
    threads.emplace_back([&] {
      auto connection = connect();
      while (true) {
        std::pair<std::size_t, Clock::time_point> next;
        {
          std::unique_lock lock(mutex);
          ready.wait(lock, [&] { return done || !due.empty(); });
          if (due.empty()) return;
          next = due.front();
          due.pop_front();
        }
        const bool ok = send_one(connection, next.first, next.second);
        const auto took = Clock::now() - next.second;
        std::lock_guard lock(mutex);
        if (ok) results.latencies.push_back(took);
        else ++results.failed;
      }
    });
  }
  const auto start = Clock::now() + 100ms;
  const auto count = static_cast<std::size_t>(rate * std::chrono::duration<double>(length).count());
  for (std::size_t i = 0; i < count; ++i) {
    const auto at = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(i / rate));
    std::this_thread::sleep_until(at);
    {
      std::lock_guard lock(mutex);
      due.emplace_back(i, at);
    }
    ready.notify_one();
  }
  {
    std::lock_guard lock(mutex);
    done = true;
  }
  ready.notify_all();
  for (auto& thread : threads) thread.join();
  results.sent = count;
  return results;
}

struct LoadFigures {
  std::size_t messages = 0;
  std::size_t failed = 0;
  std::uint64_t expected = 0;
  std::uint64_t delivered = 0;
  double delivery_p50 = 0;
  double delivery_p99 = 0;
  double post_p50 = 0;
  double post_p99 = 0;
  double seconds = 0;
  double server_cpu = 0;
  double receiver_cpu = 0;
  long dropped_lines = 0;
  long resident_kib = 0;  // the server's, at the end of the phase
  long peak_kib = 0;      // the server's peak so far
  // Whether the server kept up: frames offered and arrived per second while the messages were
  // being sent, and the delivery p50 of the frames that arrived in the first and in the last third
  // of that time (a server that falls behind builds a backlog, so its later frames wait longer).
  double offered_per_second = 0;
  double arrived_per_second = 0;
  double early_p50 = 0;
  double late_p50 = 0;
};

// Kept up: every message went through, at most 1 % of the frames went missing, frames arrived at no
// less than 95 % of the rate they were offered at, and the delivery p50 of the last third is at
// most twice that of the first (and 5 ms, for noise at small figures).
bool kept_up(const LoadFigures& f) {
  return f.failed == 0 && f.delivered > 0 && f.delivered * 100 >= f.expected * 99 &&
         f.arrived_per_second >= 0.95 * f.offered_per_second && f.late_p50 <= 2 * f.early_p50 + 5;
}

// Says so loudly, and gives true, when the phase measured nothing worth printing as figures.
bool phase_failed(std::string_view name, double rate, const LoadFigures& f) {
  if (f.messages == 0) {
    fmt::print("  {:<6} FAILED at {} messages/s: no message went through ({} failed)\n", name, rate, f.failed);
  } else if (f.delivered == 0) {
    fmt::print("  {:<6} FAILED at {} messages/s: none of the {} frames expected arrived\n", name, rate, f.expected);
  } else {
    return false;
  }
  std::fflush(stdout);
  return true;
}

void print_kept_up(std::string_view name, const LoadFigures& f) {
  fmt::print("  {:<6} kept up: {};  {:.0f} of {:.0f} frames/s offered arrived while sending ({:.1f} %);  "
             "delivery p50 {:.1f} ms in the first third, {:.1f} ms in the last\n",
             name, kept_up(f) ? "yes" : "no", f.arrived_per_second, f.offered_per_second,
             f.offered_per_second > 0 ? 100 * f.arrived_per_second / f.offered_per_second : 0.0, f.early_p50,
             f.late_p50);
  std::fflush(stdout);
}

void print_load(std::string_view name, const LoadFigures& f) {
  const double per_second = static_cast<double>(f.delivered) / f.seconds;
  fmt::print("  {:<6} delivery p50 {:8.1f} ms  p99 {:8.1f} ms;  {} of {} frames ({} missing), {:.0f} frames/s;  "
             "send p50 {:7.2f} ms  p99 {:7.2f} ms ({} failed);  server CPU {:.2f} s = {:.2f} us/frame;  "
             "receivers CPU {:.2f} s;  queue-full lines {};  server resident {} MiB (peak {} MiB)\n",
             name, f.delivery_p50, f.delivery_p99, f.delivered, f.expected, f.expected - std::min(f.expected, f.delivered),
             per_second, f.post_p50, f.post_p99, f.failed, f.server_cpu,
             f.delivered ? 1e6 * f.server_cpu / static_cast<double>(f.delivered) : 0.0, f.receiver_cpu, f.dropped_lines,
             f.resident_kib / 1024, f.peak_kib / 1024);
  std::fflush(stdout);
}

long count_lines_with(const fs::path& log, std::string_view text) {
  std::ifstream in(log);
  long count = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.find(text) != std::string::npos) ++count;
  }
  return count;
}

constexpr std::string_view queue_full_line = "ws send queue full";

// One phase at `rate` for `length`; `run` sends the messages (open_loop, which starts sending 100 ms
// after it is called).
template <class Run>
LoadFigures measure(ReceiverFleet& fleet, pid_t server_pid, std::size_t receivers, double rate,
                    Clock::duration length, Run run) {
  fleet.reset();
  const auto cpu_before = cpu_seconds(server_pid);
  const auto started = Clock::now();
  // Receivers that cannot keep up answer late, so each report counts up to when it was answered.
  std::array<ReceiverReport, 3> thirds;
  Clock::time_point last_answered;
  std::thread sampler([&] {
    for (int k = 0; k < 3; ++k) {
      std::this_thread::sleep_until(started + 100ms + length * (k + 1) / 3);
      thirds[k] = fleet.report();
    }
    last_answered = Clock::now();
  });
  const PostResults posts = run();
  sampler.join();
  fleet.settle(1s, 60s);
  const auto seconds = std::chrono::duration<double>(Clock::now() - started).count();
  LoadFigures figures;
  figures.server_cpu = cpu_seconds(server_pid) - cpu_before;
  figures.resident_kib = resident_kib(server_pid);
  figures.peak_kib = status_kib(server_pid, "VmHWM:");
  const auto report = fleet.report();
  figures.messages = posts.latencies.size();
  figures.failed = posts.failed;
  figures.expected = static_cast<std::uint64_t>(figures.messages) * receivers;
  figures.delivered = report.marked;
  figures.delivery_p50 = report.percentile_ms(0.50);
  figures.delivery_p99 = report.percentile_ms(0.99);
  auto latencies = posts.latencies;
  std::ranges::sort(latencies);
  const auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  if (!latencies.empty()) {
    figures.post_p50 = ms(latencies[latencies.size() / 2]);
    figures.post_p99 = ms(latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)]);
  }
  figures.seconds = seconds;
  figures.receiver_cpu = report.cpu;
  figures.offered_per_second = rate * static_cast<double>(receivers);
  figures.arrived_per_second =
      static_cast<double>(thirds[2].marked) / std::chrono::duration<double>(last_answered - (started + 100ms)).count();
  figures.early_p50 = thirds[0].percentile_ms(0.50);
  figures.late_p50 = thirds[2].since(thirds[1]).percentile_ms(0.50);
  return figures;
}

std::string post_request(const std::string& channel, const std::string& token, std::size_t seq, std::int64_t sent_ns) {
  const std::string body = fmt::format(R"({{"content":"bench {} {}","nonce":""}})", seq, sent_ns);
  return fmt::format("POST /api/v1/channels/{}/messages HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {}\r\n"
                     "Content-Type: application/json\r\nX-Forwarded-For: 10.200.{}.{}\r\nContent-Length: {}\r\n\r\n{}",
                     channel, token, (seq >> 8) & 255, seq & 255, body.size(), body);
}

struct KeepAlive {
  int fd = -1;
  std::string buffer;
  ~KeepAlive() {
    if (fd >= 0) ::close(fd);
  }
};

std::size_t post_senders(double rate) { return std::clamp<std::size_t>(static_cast<std::size_t>(rate / 5), 4, 32); }

// The highest of `rates` up to which every rate was kept up with, as a phrase for the summary line.
std::string knee_phrase(const std::vector<double>& rates, const std::map<double, bool>& kept) {
  if (kept.empty()) return "failed";
  std::optional<double> highest;
  for (const double rate : rates) {
    const auto found = kept.find(rate);
    if (found == kept.end() || !found->second) break;
    highest = rate;
  }
  if (!highest) return fmt::format("none (not even {} messages/s)", rates.front());
  if (*highest == rates.back()) return fmt::format("{} messages/s (the highest tried)", *highest);
  return fmt::format("{} messages/s", *highest);
}

int load(const Args& args) {
  const auto clients_list = args.clients.empty() ? std::vector<std::size_t>{5000} : args.clients;
  auto rates = args.rates.empty() ? std::vector<double>{10, 50} : args.rates;
  std::ranges::sort(rates);
  const auto length = std::chrono::seconds(args.seconds);
  const auto storm_limit = std::chrono::seconds(args.storm_seconds);
  bool failed = false;
  for (const auto clients : clients_list) {
    const auto processes = receiver_processes(clients);
    fmt::print("{} members in one channel, {} receiver processes, {} s per rate:\n", clients, processes, args.seconds);
    std::fflush(stdout);
    std::map<double, LoadFigures> tovik_figures;
    std::map<double, bool> tovik_kept;
    std::map<double, bool> bare_kept;
    {
      TovikServer server(args.server_bin, free_port());
      if (!server.ready()) {
        fmt::print("  tovik  FAILED: the server did not start (its log: {})\n", server.log_path().string());
        return 1;
      }
      std::optional<std::string> channel;
      const auto tokens = server.seed(clients, &channel);
      server.add_voice_channels(0);  // the default role lets every member write
      const auto tokens_file = fs::temp_directory_path() / fmt::format("tovik-bench-tokens-{}", getpid());
      {
        std::ofstream out(tokens_file);
        for (const auto& token : tokens) out << token << "\n";
      }
      const auto log = server.log_path();
      const auto storm_start = Clock::now();
      ReceiverFleet fleet(server.port(), tokens_file.string(), clients, processes);
      const bool all_ready = fleet.wait_ready(storm_limit);
      const auto connected = Clock::now();
      const auto settled = fleet.settle(2s, storm_limit);
      const auto storm = fleet.report();
      fmt::print("  tovik  connect storm: {} of {} clients started in {:.1f} s, announcements settled after {:.1f} s; "
                 "{} queue-full lines; fewest presences a client learnt of: {} (complete: {}); {} closed; "
                 "server CPU so far {:.1f} s, receivers {:.1f} s\n",
                 storm.ready, clients, std::chrono::duration<double>(connected - storm_start).count(),
                 std::chrono::duration<double>(settled - storm_start).count(), count_lines_with(log, queue_full_line),
                 storm.presence_min, clients - 1, storm.closed, cpu_seconds(server.pid()), storm.cpu);
      std::fflush(stdout);
      if (!all_ready) fmt::print("  tovik  not every client started; going on with those that did\n");
      const auto& channel_id = *channel;
      for (const double rate : rates) {
        const auto dropped_before = count_lines_with(log, queue_full_line);
        auto figures = measure(fleet, server.pid(), clients, rate, length, [&] {
          return open_loop(
              rate, length, post_senders(rate),
              [&] {
                KeepAlive connection;
                connection.fd = connect_loopback(server.port());
                return connection;
              },
              [&](KeepAlive& connection, std::size_t seq, Clock::time_point at) {
                const auto& token = tokens[seq % std::min<std::size_t>(tokens.size(), 64)];
                if (!send_all(connection.fd, post_request(channel_id, token, seq, steady_ns(at)))) return false;
                const int status = read_answer(connection.fd, connection.buffer);
                if (status != 201) {
                  static std::atomic<bool> told = false;
                  if (!told.exchange(true)) fmt::print(stderr, "tovik: a message post answered {}\n", status);
                }
                return status == 201;
              });
        });
        figures.dropped_lines = count_lines_with(log, queue_full_line) - dropped_before;
        fmt::print("  at {} messages/s:\n", rate);
        if (phase_failed("tovik", rate, figures)) {
          failed = true;
          tovik_kept[rate] = false;
          continue;
        }
        print_load("tovik", figures);
        print_kept_up("tovik", figures);
        tovik_figures[rate] = figures;
        tovik_kept[rate] = kept_up(figures);
      }
      std::error_code ignored;
      fs::remove(tokens_file, ignored);
    }
    const auto bare = [&] {
      const auto port = free_port();
      BareServer server(port);
      if (!server.ready()) {
        fmt::print("  bare   FAILED: the bare server did not start listening; no figures for it\n");
        return false;
      }
      ReceiverFleet fleet(port, "-", clients, processes);
      const auto storm_start = Clock::now();
      const bool all_ready = fleet.wait_ready(storm_limit);
      const auto connected = Clock::now();
      const auto storm = fleet.report();
      fmt::print("  bare   {} clients connected in {:.1f} s; server CPU {:.1f} s, receivers {:.1f} s\n", storm.ready,
                 std::chrono::duration<double>(connected - storm_start).count(), cpu_seconds(server.pid()), storm.cpu);
      if (!all_ready) {
        fmt::print("  bare   FAILED: {} of {} clients connected ({} closed); no figures for the bare server\n",
                   storm.ready, clients, storm.closed);
        return false;
      }
      const auto log = server.log_path();
      bool ok = true;
      for (const double rate : rates) {
        const auto dropped_before = count_lines_with(log, queue_full_line);
        auto figures = measure(fleet, server.pid(), clients, rate, length, [&] {
          // One WebSocket sender; the bare server echoes every frame to every connection, the
          // sender's own included, which a reader thread drains.
          const int fd = connect_loopback(port);
          const std::string upgrade =
              "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
          std::string answer;
          if (fd >= 0 && send_all(fd, upgrade)) {
            while (answer.find("\r\n\r\n") == std::string::npos) {
              char chunk[1024];
              const auto got = ::recv(fd, chunk, sizeof chunk, 0);
              if (got <= 0) break;
              answer.append(chunk, static_cast<std::size_t>(got));
            }
          }
          if (!answer.starts_with("HTTP/1.1 101")) {
            fmt::print(stderr, "bare: the sender could not {} the server\n", fd < 0 ? "connect to" : "upgrade with");
            if (fd >= 0) ::close(fd);
            PostResults none;
            none.sent = static_cast<std::size_t>(rate * std::chrono::duration<double>(length).count());
            none.failed = none.sent;
            return none;
          }
          // Drains until the server closes (or 10 s pass without a byte).
          const timeval patience{.tv_sec = 10, .tv_usec = 0};
          setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
          std::thread drain([&] {
            char chunk[65536];
            while (::recv(fd, chunk, sizeof chunk, 0) > 0) {}
          });
          std::mutex write_mutex;
          auto results = open_loop(
              rate, length, 1, [] { return 0; },
              [&](int, std::size_t seq, Clock::time_point at) {
                const std::string text = fmt::format(
                    R"({{"type":"new_message","data":{{"id":"{}","content":"bench {} {}"}}}})", seq, seq, steady_ns(at));
                std::string frame{static_cast<char>(0x81)};
                if (text.size() < 126) {
                  frame.push_back(static_cast<char>(0x80 | text.size()));
                } else {
                  frame.push_back(static_cast<char>(0x80 | 126));
                  frame.push_back(static_cast<char>(text.size() >> 8));
                  frame.push_back(static_cast<char>(text.size() & 0xFF));
                }
                frame.append(4, '\0');
                frame += text;
                std::lock_guard lock(write_mutex);
                return send_all(fd, frame);
              });
          // Only the sending half: the server reads every frame sent before it sees the end and
          // closes. Closing with its echoes unread would reset the connection, and the server
          // would lose the frames it had not read yet.
          ::shutdown(fd, SHUT_WR);
          drain.join();
          ::close(fd);
          return results;
        });
        figures.dropped_lines = count_lines_with(log, queue_full_line) - dropped_before;
        fmt::print("  at {} messages/s:\n", rate);
        if (phase_failed("bare", rate, figures)) {
          ok = false;
          bare_kept[rate] = false;
          continue;
        }
        print_load("bare", figures);
        print_kept_up("bare", figures);
        bare_kept[rate] = kept_up(figures);
        if (!tovik_figures.contains(rate)) continue;
        const auto& tovik = tovik_figures[rate];
        if (figures.delivery_p99 > 0 && figures.delivered > 0) {
          fmt::print("  ratio  delivery p99 {:.2f}x;  server CPU per frame {:.2f}x\n", tovik.delivery_p99 / figures.delivery_p99,
                     (tovik.server_cpu / std::max<double>(1.0, static_cast<double>(tovik.delivered))) /
                         (figures.server_cpu / static_cast<double>(figures.delivered)));
        }
      }
      return ok;
    }();
    if (!bare) failed = true;
    fmt::print("  knee   highest rate kept up with at {} members: tovik {}, bare {}\n", clients,
               knee_phrase(rates, tovik_kept), knee_phrase(rates, bare_kept));
    std::fflush(stdout);
  }
  return failed ? 1 : 0;
}

Args parse_args(int argc, char** argv) {
  Args args;
  if (argc > 1) args.mode = argv[1];
  if (const char* bin = std::getenv("TOVIK_SERVER_BIN")) args.server_bin = bin;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
    if (arg == "--clients") args.clients = parse_list(value());
    else if (arg == "--rounds") args.rounds = std::stoul(value());
    else if (arg == "--stalled") args.stalled = true;
    else if (arg == "--rest-seconds") args.rest_seconds = std::stoi(value());
    else if (arg == "--server") args.server_bin = value();
    else if (arg == "--voice-users") args.voice_users = std::stoul(value());
    else if (arg == "--seconds") args.seconds = std::stoi(value());
    else if (arg == "--storm-seconds") args.storm_seconds = std::stoi(value());
    else if (arg == "--interval-ms") args.interval_ms = std::stoi(value());
    else if (arg == "--rates") {
      for (const auto rate : parse_list(value())) args.rates.push_back(static_cast<double>(rate));
    }
  }
  return args;
}

}  // namespace
}  // namespace tovik::bench

int main(int argc, char** argv) {
  using namespace tovik::bench;
  signal(SIGPIPE, SIG_IGN);
  raise_file_limit();
  if (argc > 1 && std::string_view(argv[1]) == "receive") return run_receiver(argc, argv);
  const auto args = parse_args(argc, argv);
  if (args.server_bin.empty()) {
    std::fputs("set TOVIK_SERVER_BIN or pass --server\n", stderr);
    return 2;
  }
  if (args.mode == "fanout") return fanout(args);
  if (args.mode == "hold") return hold(args);
  if (args.mode == "voice") return voice(args);
  if (args.mode == "load") return load(args);
  std::fputs("usage: bench_gateway fanout|hold|voice|load [--clients N,...] [--rounds N] [--stalled] [--voice-users N] "
             "[--seconds N] [--interval-ms N] [--rates R,...] [--storm-seconds N] [--server PATH]\n", stderr);
  return 2;
}
