// Message inserts on one database file: insert_message_with_sequence through the pool (each in its
// own BEGIN IMMEDIATE transaction, with the sequence computed under the write lock and read back,
// and through the pool's group commit) against the ceiling of plain INSERTs, one per BEGIN
// IMMEDIATE, on raw connections. synchronous is FULL throughout (the raw connections set it too).
//
//   bench_db --benchmark_min_time=3
//
// The file lives in TOVIK_BENCH_DIR (default: the system temporary folder), on a real disk, since
// every commit waits for it.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "server/db/message_store.hpp"
#include "server/db/pool.hpp"
#include "server/db/schema.hpp"

namespace {

using namespace tovik;

struct Env {
  std::filesystem::path dir;
  std::string path;
  std::shared_ptr<db::Pool> pool;
  std::atomic<std::int64_t> raw_sequence{0};
  std::atomic<std::int64_t> next_id{0};

  Env() {
    const char* base = std::getenv("TOVIK_BENCH_DIR");
    dir = std::filesystem::path(base ? base : std::filesystem::temp_directory_path().string()) /
          ("tovik-db-bench-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    path = (dir / "bench.db").string();
    db::Options options;
    options.path = path;
    options.create_if_missing = true;
    pool = db::Pool::create(options);
    if (!db::schema::init_db(*pool, {}, "bench-secret", tovik::now()) ||
        !pool->execute("INSERT INTO users (id, username, password_hash, display_name, created_at) "
                       "VALUES ('u1', 'bench', 'h', 'Bench', '2024-01-01T00:00:00+00:00')")) {
      std::abort();
    }
  }
  ~Env() {
    pool.reset();
    std::filesystem::remove_all(dir);
  }

  std::string id() { return "m" + std::to_string(next_id.fetch_add(1)); }
};

Env& env() {
  static Env instance;
  return instance;
}

constexpr const char* kCreatedAt = "2024-01-01T00:00:00+00:00";

void BM_InsertMessageWithSequence(benchmark::State& state) {
  Env& e = env();
  for (auto _ : state) {
    auto tx = db::begin_immediate(*e.pool);
    if (!tx) {
      state.SkipWithError(tx.error().message.c_str());
      break;
    }
    auto inserted = db::insert_message_with_sequence(tx->conn(), e.id(), "bench-channel", "u1",
                                                     "hello", "", kCreatedAt, std::nullopt);
    if (!inserted || !tx->commit()) {
      state.SkipWithError("insert failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

// The same inserts through the pool's group commit: callers that arrive while a batch commits share
// the next BEGIN IMMEDIATE ... COMMIT, each answered after its batch's COMMIT.
void BM_InsertMessageBatched(benchmark::State& state) {
  Env& e = env();
  for (auto _ : state) {
    const std::string id = e.id();
    auto inserted = e.pool->write_batched([&](db::Connection& conn) {
      return db::insert_message_with_sequence(conn, id, "batched-channel", "u1", "hello", "", kCreatedAt,
                                              std::nullopt);
    });
    if (!inserted) {
      state.SkipWithError(inserted.error().message.c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

sqlite3* open_raw(const std::string& path) {
  sqlite3* handle = nullptr;
  if (sqlite3_open_v2(path.c_str(), &handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) !=
      SQLITE_OK) {
    std::abort();
  }
  sqlite3_busy_timeout(handle, 5000);
  sqlite3_exec(handle, "PRAGMA foreign_keys = ON; PRAGMA synchronous = FULL", nullptr, nullptr, nullptr);
  return handle;
}

void BM_RawInsertCeiling(benchmark::State& state) {
  Env& e = env();
  sqlite3* handle = open_raw(e.path);
  sqlite3_stmt *begin = nullptr, *insert = nullptr, *commit = nullptr;
  sqlite3_prepare_v2(handle, "BEGIN IMMEDIATE", -1, &begin, nullptr);
  sqlite3_prepare_v2(handle,
                     "INSERT INTO messages (id, channel_id, author_id, content, nonce, sequence, "
                     "created_at, reply_to_id) VALUES (?, 'raw-channel', 'u1', 'hello', '', ?, ?, NULL)",
                     -1, &insert, nullptr);
  sqlite3_prepare_v2(handle, "COMMIT", -1, &commit, nullptr);
  for (auto _ : state) {
    const std::string id = e.id();
    const bool ok = sqlite3_step(begin) == SQLITE_DONE && sqlite3_reset(begin) == SQLITE_OK &&
                    sqlite3_bind_text(insert, 1, id.c_str(), -1, SQLITE_TRANSIENT) == SQLITE_OK &&
                    sqlite3_bind_int64(insert, 2, e.raw_sequence.fetch_add(1) + 1) == SQLITE_OK &&
                    sqlite3_bind_text(insert, 3, kCreatedAt, -1, SQLITE_STATIC) == SQLITE_OK &&
                    sqlite3_step(insert) == SQLITE_DONE && sqlite3_reset(insert) == SQLITE_OK &&
                    sqlite3_step(commit) == SQLITE_DONE && sqlite3_reset(commit) == SQLITE_OK;
    if (!ok) {
      state.SkipWithError(sqlite3_errmsg(handle));
      sqlite3_reset(begin);
      sqlite3_reset(insert);
      sqlite3_reset(commit);
      sqlite3_exec(handle, "ROLLBACK", nullptr, nullptr, nullptr);
      break;
    }
  }
  sqlite3_finalize(begin);
  sqlite3_finalize(insert);
  sqlite3_finalize(commit);
  sqlite3_close_v2(handle);
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_RawInsertCeiling)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_InsertMessageWithSequence)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_InsertMessageBatched)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
