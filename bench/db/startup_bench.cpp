// A chat-server start on a database of 1,000,000 messages, from the process's launch to its first
// answer, beside `SELECT count(*) FROM messages` on the same file through a fresh connection (the
// least a start could do that looks at every message once).
//
// The file holds what a community's history looks like after a while: 1,000 accounts (one in ten
// with badges switched on), 10 servers of 10 channels with messages from many authors, direct
// conversations, reactions on every tenth message, pins, attachments, reports and stream sessions.
// The server is started once before measuring, so every badge the data earns is held already, as on
// any start after the first.
//
//   bench_db --benchmark_filter=Start
//   TOVIK_SERVER_BIN=... bench_db --benchmark_filter=Start   # another server than ../server/tovik-server
//
// The file lives in TOVIK_BENCH_DIR (default: the system temporary folder); seeding takes a while.

#include <benchmark/benchmark.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/loopback.hpp"
#include "bench/common/server_process.hpp"
#include "server/db/pool.hpp"
#include "server/db/schema.hpp"

namespace {

using namespace tovik;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t kMessages = 1'000'000;

// Ids in the stored form (36 characters), made from a kind letter and a number.
std::string id_sql(std::string_view kind, std::string_view number) {
  return "printf('" + std::string(kind) + "%07x-0000-4000-8000-%012x', " + std::string(number) + ", " +
         std::string(number) + ")";
}

std::string history_sql() {
  const std::string user = id_sql("a", "i");
  const std::string n = std::to_string(kMessages);
  return
      "BEGIN;"
      // accounts, one in ten with badges on
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 999) "
      "INSERT INTO users (id, username, password_hash, display_name, created_at) "
      "SELECT " + user + ", 'user' || i, 'x', 'User ' || i, "
      "printf('2024-01-01T00:%02d:%02d+00:00', i / 60 % 60, i % 60) FROM n;"
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 10 FROM n WHERE i < 990) "
      "INSERT INTO user_settings (user_id, badges_enabled, updated_at) "
      "SELECT " + user + ", 1, '2024-01-01T00:00:00+00:00' FROM n;"
      // ten servers owned by accounts with badges on, ten channels each, every account a member
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 9) "
      "INSERT INTO servers (id, name, owner_id, encryption_key, created_at) "
      "SELECT " + id_sql("b", "i") + ", 'Server ' || i, " + id_sql("a", "i * 10") +
      ", '', '2024-01-01T00:00:00+00:00' FROM n;"
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 99) "
      "INSERT INTO channels (id, server_id, name, created_at) "
      "SELECT " + id_sql("c", "i") + ", " + id_sql("b", "i / 10") +
      ", 'channel ' || i, '2024-01-01T00:00:00+00:00' FROM n;"
      "INSERT INTO memberships (user_id, server_id, position, joined_at) "
      "SELECT u.id, s.id, 0, '2024-01-01T00:00:00+00:00' FROM users u, servers s WHERE u.id <> 'system-tovik';"
      // a hundred direct conversations
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 99) "
      "INSERT INTO dm_channels (id, user1_id, user2_id, created_at, encryption_key) "
      "SELECT " + id_sql("d", "i") + ", " + id_sql("a", "i") + ", " + id_sql("a", "i + 1") +
      ", '2024-01-01T00:00:00+00:00', 'sealed' FROM n;"
      // the messages: nine in ten in the server channels, the rest in the conversations; every
      // twentieth a reply
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + n + ") "
      "INSERT INTO messages (id, channel_id, author_id, content, nonce, sequence, created_at, reply_to_id) "
      "SELECT " + id_sql("e", "i") + ", CASE WHEN i % 10 = 0 THEN " + id_sql("d", "i / 10 % 100") + " ELSE " +
      id_sql("c", "i % 100") + " END, " + id_sql("a", "i * 7 % 1000") +
      ", 'message number ' || i || ' with a little text in it', '', i, '2024-01-02T00:00:00+00:00', "
      "CASE WHEN i % 20 = 0 AND i > 200 THEN " + id_sql("e", "i - 200") + " END FROM n;"
      "INSERT INTO reactions (id, message_id, channel_id, user_id, emoji, created_at) "
      "SELECT 'r' || substr(id, 2), id, channel_id, author_id, 'x', created_at FROM messages WHERE rowid % 10 = 0;"
      "INSERT INTO pinned_messages (channel_id, message_id, pinned_by, pinned_at) "
      "SELECT channel_id, id, author_id, created_at FROM messages WHERE rowid % 1000 = 0;"
      "INSERT INTO attachments (id, message_id, channel_id, uploader_id, filename, content_type, size, created_at) "
      "SELECT 'f' || substr(id, 2), id, channel_id, author_id, 'f.png', 'image/png', 1, created_at "
      "FROM messages WHERE rowid % 100 = 50;"
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 299) "
      "INSERT INTO reports (id, user_id, kind, body, created_at) "
      "SELECT " + id_sql("g", "i") + ", " + id_sql("a", "i * 3 % 1000") +
      ", CASE WHEN i % 3 = 0 THEN 'feature' ELSE 'bug' END, 'report', '2024-01-02T00:00:00+00:00' FROM n;"
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 4999) "
      "INSERT INTO stream_sessions (id, user_id, role, created_at, payload) "
      "SELECT " + id_sql("h", "i") + ", " + id_sql("a", "i % 1000") +
      ", CASE WHEN i % 2 = 0 THEN 'sharer' ELSE 'viewer' END, '2024-01-02T00:00:00+00:00', "
      "json_object('duration_s', i % 5000, 'fps', 30) FROM n;"
      "COMMIT;";
}

// True once a request on a fresh connection got a status line back.
bool answers(std::uint16_t port) {
  const int fd = bench::connect_loopback(port);
  if (fd < 0) return false;
  constexpr std::string_view request = "GET /api/v1/auth/me HTTP/1.1\r\nhost: 127.0.0.1\r\nconnection: close\r\n\r\n";
  bool answered = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
  char head[16];
  answered = answered && ::recv(fd, head, sizeof head, MSG_WAITALL) > 12 && std::string_view(head, 5) == "HTTP/";
  ::close(fd);
  return answered;
}

struct History {
  std::filesystem::path dir;
  std::string path;

  History() {
    const char* base = std::getenv("TOVIK_BENCH_DIR");
    dir = std::filesystem::path(base ? base : std::filesystem::temp_directory_path().string()) /
          ("tovik-startup-bench-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir / "uploads");
    path = (dir / "tovik.db").string();
    db::Options options;
    options.path = path;
    options.create_if_missing = true;
    auto pool = db::Pool::create(options);
    if (!db::schema::init_db(*pool, {}, "bench-secret", tovik::now()) || !pool->execute_batch(history_sql()))
      std::abort();
    pool.reset();
    // The first start grants what the stored data earns; the measured ones find it held.
    if (start_until_answer() < 0) throw std::runtime_error("tovik-server did not start: " + bench::server_binary());
  }
  ~History() { std::filesystem::remove_all(dir); }

  // Seconds from launch to the first answer, or -1 when none came within a minute.
  double start_until_answer() const {
    const std::string binary = bench::server_binary();
    const std::uint16_t port = bench::free_port();
    std::vector<std::string> env{
        "HOST=127.0.0.1",
        "PORT=" + std::to_string(port),
        "DATABASE_URL=sqlite:" + path + "?mode=rwc",
        "UPLOADS_DIR=" + (dir / "uploads").string(),
        "JWT_SECRET=bench-secret",
    };
    const auto launched = Clock::now();
    const pid_t pid = bench::spawn_quiet(binary, std::move(env));
    double seconds = -1;
    while (Clock::now() - launched < std::chrono::seconds(60)) {
      if (answers(port)) {
        seconds = std::chrono::duration<double>(Clock::now() - launched).count();
        break;
      }
      if (::waitpid(pid, nullptr, WNOHANG) == pid) return -1;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return seconds;
  }
};

History& history() {
  static History instance;
  return instance;
}

void BM_StartToFirstAnswer(benchmark::State& state) {
  const History& h = history();
  for (auto _ : state) {
    const double seconds = h.start_until_answer();
    if (seconds < 0) {
      state.SkipWithError("the server did not answer");
      break;
    }
    state.SetIterationTime(seconds);
  }
}

// The baseline: a fresh connection on the same file counts the messages and closes.
void BM_CountMessages(benchmark::State& state) {
  const History& h = history();
  for (auto _ : state) {
    const auto start = Clock::now();
    sqlite3* handle = nullptr;
    sqlite3_stmt* count = nullptr;
    const bool ok = sqlite3_open_v2(h.path.c_str(), &handle, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
                    sqlite3_prepare_v2(handle, "SELECT count(*) FROM messages", -1, &count, nullptr) == SQLITE_OK &&
                    sqlite3_step(count) == SQLITE_ROW && sqlite3_column_int64(count, 0) == kMessages;
    sqlite3_finalize(count);
    sqlite3_close_v2(handle);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    if (!ok) {
      state.SkipWithError("count failed");
      break;
    }
  }
}

BENCHMARK(BM_CountMessages)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StartToFirstAnswer)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
