// Deleting a channel of 200 messages (with replies, reactions, pins, an attachment and a poll) and
// deleting one message, in a database holding nothing else and in one holding 1,000,000 messages in
// other channels of the same server. Each deletion is one BEGIN IMMEDIATE ... COMMIT as the routes
// run it (synchronous FULL); only the deletion is timed, the victim is written before each round.
// The two sizes side by side show whether a deletion's cost follows the table's size.
//
//   bench_db --benchmark_filter=Delete
//
// The files live in TOVIK_BENCH_DIR (default: the system temporary folder); seeding the large one
// takes several seconds.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "server/db/message_store.hpp"
#include "server/db/pool.hpp"
#include "server/db/schema.hpp"

namespace {

using namespace tovik;

constexpr std::int64_t kLarge = 1'000'000;
constexpr std::int64_t kVictimMessages = 200;

// One user, one server with its default role, and `messages` messages spread over 100 channels: a
// reply on every 20th, a reaction on every 10th, a pin on every 100th, an attachment on every 100th.
std::string scene(std::int64_t messages) {
  std::string sql =
      "BEGIN;"
      "INSERT INTO users (id, username, password_hash, display_name, created_at) VALUES "
      "('u1', 'bench', 'x', 'Bench', '2024-01-01T00:00:00+00:00');"
      "INSERT INTO servers (id, name, owner_id, encryption_key, created_at) VALUES "
      "('s', 'Bench', 'u1', '', '2024-01-01T00:00:00+00:00');"
      "INSERT INTO memberships (user_id, server_id, position, joined_at) VALUES "
      "('u1', 's', 0, '2024-01-01T00:00:00+00:00');"
      "INSERT INTO roles (id, server_id, name, permissions, position, is_default, created_at) VALUES "
      "('everyone', 's', 'everyone', 129, 0, 1, '2024-01-01T00:00:00+00:00');";
  if (messages > 0) {
    const std::string n = std::to_string(messages);
    sql +=
        "WITH RECURSIVE c(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM c WHERE i < 99) "
        "INSERT INTO channels (id, server_id, name, created_at) "
        "SELECT 'c' || i, 's', 'c' || i, '2024-01-01T00:00:00+00:00' FROM c;"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + n + ") "
        "INSERT INTO messages (id, channel_id, author_id, content, nonce, sequence, created_at, reply_to_id) "
        "SELECT 'm' || i, 'c' || (i % 100), 'u1', 'message number ' || i, '', i / 100 + 1, "
        "'2024-01-01T00:00:00+00:00', CASE WHEN i % 20 = 0 AND i > 100 THEN 'm' || (i - 100) END FROM n;"
        "INSERT INTO reactions (id, message_id, channel_id, user_id, emoji, created_at) "
        "SELECT 'r' || id, id, channel_id, 'u1', 'x', created_at FROM messages WHERE rowid % 10 = 0;"
        "INSERT INTO pinned_messages (channel_id, message_id, pinned_by, pinned_at) "
        "SELECT channel_id, id, 'u1', created_at FROM messages WHERE rowid % 100 = 0;"
        "INSERT INTO attachments (id, message_id, channel_id, uploader_id, filename, content_type, size, "
        "created_at) SELECT 'a' || id, id, channel_id, 'u1', 'f.png', 'image/png', 1, created_at "
        "FROM messages WHERE rowid % 100 = 50;";
  }
  return sql + "COMMIT;";
}

// The channel to delete: 200 messages, every 10th a reply to the one before it, with reactions,
// pins, one attachment and one poll, and a permission override.
std::string victim(std::int64_t round) {
  const std::string c = "victim" + std::to_string(round);
  const std::string n = std::to_string(kVictimMessages);
  return "BEGIN;"
         "INSERT INTO channels (id, server_id, name, created_at) VALUES ('" + c + "', 's', '" + c +
         "', '2024-01-01T00:00:00+00:00');"
         "INSERT INTO channel_overrides (channel_id, role_id, allow, deny) VALUES ('" + c + "', 'everyone', 0, 0);"
         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + n + ") "
         "INSERT INTO messages (id, channel_id, author_id, content, nonce, sequence, created_at, reply_to_id) "
         "SELECT '" + c + "-' || i, '" + c + "', 'u1', 'message ' || i, '', i, '2024-01-01T00:00:00+00:00', "
         "CASE WHEN i % 10 = 0 THEN '" + c + "-' || (i - 1) END FROM n;"
         "INSERT INTO reactions (id, message_id, channel_id, user_id, emoji, created_at) "
         "SELECT 'r' || id, id, channel_id, 'u1', 'x', created_at FROM messages "
         "WHERE channel_id = '" + c + "' AND sequence % 5 = 0;"
         "INSERT INTO pinned_messages (channel_id, message_id, pinned_by, pinned_at) "
         "SELECT channel_id, id, 'u1', created_at FROM messages WHERE channel_id = '" + c + "' AND sequence % 50 = 0;"
         "INSERT INTO attachments (id, message_id, channel_id, uploader_id, filename, content_type, size, created_at) "
         "VALUES ('a-" + c + "', '" + c + "-1', '" + c + "', 'u1', 'f.png', 'image/png', 1, '2024-01-01T00:00:00+00:00');"
         "INSERT INTO polls (message_id, channel_id, question, options, created_at) VALUES "
         "('" + c + "-2', '" + c + "', 'q', '[]', '2024-01-01T00:00:00+00:00');"
         "INSERT INTO poll_votes (id, message_id, option_id, user_id, created_at) VALUES "
         "('v-" + c + "', '" + c + "-2', 'o', 'u1', '2024-01-01T00:00:00+00:00');"
         "COMMIT;";
}

struct Database {
  std::filesystem::path dir;
  std::shared_ptr<db::Pool> pool;
  std::int64_t rounds = 0;

  explicit Database(std::int64_t messages) {
    const char* base = std::getenv("TOVIK_BENCH_DIR");
    dir = std::filesystem::path(base ? base : std::filesystem::temp_directory_path().string()) /
          ("tovik-delete-bench-" + std::to_string(::getpid()) + "-" + std::to_string(messages));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    db::Options options;
    options.path = (dir / "bench.db").string();
    options.create_if_missing = true;
    pool = db::Pool::create(options);
    if (!db::schema::init_db(*pool, {}, "bench-secret", tovik::now()) || !pool->execute_batch(scene(messages)))
      std::abort();
    // What a start would find: the schema migrated (and so any index it adds) over the stored rows.
    if (!db::schema::init_db(*pool, {}, "bench-secret", tovik::now())) std::abort();
  }
  ~Database() {
    pool.reset();
    std::filesystem::remove_all(dir);
  }
};

Database& database(std::int64_t messages) {
  if (messages == 0) {
    static Database empty(0);
    return empty;
  }
  static Database large(kLarge);
  return large;
}

// Runs `remove` once per round in its own write transaction and times it alone; `prepare` writes
// what the round deletes beforehand.
template <class Prepare, class Delete>
void timed_deletions(benchmark::State& state, Prepare&& prepare, Delete&& remove) {
  Database& d = database(state.range(0));
  for (auto _ : state) {
    const std::int64_t round = d.rounds++;
    if (!d.pool->execute_batch(prepare(round))) {
      state.SkipWithError("could not write what is to be deleted");
      break;
    }
    const auto start = std::chrono::steady_clock::now();
    auto tx = db::begin_immediate(*d.pool);
    const bool done = tx && remove(tx->conn(), round) && tx->commit();
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (!done) {
      state.SkipWithError("deletion failed");
      break;
    }
  }
}

void BM_DeleteChannel(benchmark::State& state) {
  timed_deletions(state, victim, [](db::Connection& conn, std::int64_t round) {
    return db::cascade_delete_channel(conn, "victim" + std::to_string(round)).has_value();
  });
}

// One message that another replies to, as the delete route removes it (the reply stays).
void BM_DeleteMessage(benchmark::State& state) {
  auto pair = [](std::int64_t round) {
    const std::string id = "single" + std::to_string(round);
    return "INSERT INTO messages (id, channel_id, author_id, content, nonce, sequence, created_at, reply_to_id) "
           "VALUES ('" + id + "', 'c0', 'u1', 'a', '', -2 * " + std::to_string(round) + " - 1, "
           "'2024-01-01T00:00:00+00:00', NULL), ('" + id + "-reply', 'c0', 'u1', 'b', '', -2 * " +
           std::to_string(round) + " - 2, '2024-01-01T00:00:00+00:00', '" + id + "');";
  };
  timed_deletions(state, pair, [](db::Connection& conn, std::int64_t round) {
    const std::string id = "single" + std::to_string(round);
    return conn.query_all<std::string>("SELECT id FROM attachments WHERE message_id = ?", id).has_value() &&
           conn.execute("DELETE FROM messages WHERE id = ?", id).value_or(0) == 1;
  });
}

BENCHMARK(BM_DeleteChannel)->Arg(0)->Arg(kLarge)->ArgName("messages")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeleteMessage)->Arg(0)->Arg(kLarge)->ArgName("messages")->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
