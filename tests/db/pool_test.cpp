#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <sqlite3.h>

#include "server/db/pool.hpp"
#include "tests/db/db_fixture.hpp"

namespace tovik::db {
namespace {

using namespace std::chrono_literals;
using testing::expect_ok;

class PoolTest : public ::testing::Test {
 protected:
  std::shared_ptr<Pool> make_pool(Options options) { return Pool::create(std::move(options)); }
  std::shared_ptr<Pool> make_pool() { return make_pool(testing::file_options(dir_.file())); }

  testing::TempDir dir_;
};

TEST_F(PoolTest, BindsAndReadsEveryValueKind) {
  auto pool = make_pool();
  expect_ok(pool->execute_batch("CREATE TABLE t (s TEXT, i INTEGER, d REAL, b INTEGER, n TEXT, x BLOB)"));
  const std::string owned = "owned";
  const std::vector<std::byte> bytes{std::byte{0}, std::byte{255}, std::byte{7}};
  std::optional<std::int64_t> none;
  EXPECT_EQ(expect_ok(pool->execute("INSERT INTO t VALUES (?, ?, ?, ?, ?, ?)", owned,
                                    std::int64_t{-9007199254740993}, 2.5, true, none,
                                    Blob{bytes})),
            1);
  EXPECT_EQ(expect_ok(pool->execute("INSERT INTO t VALUES (?, ?, ?, ?, ?, ?)",
                                    std::string_view("view"), 7, 0.0, false, nullptr,
                                    std::optional<std::string>("opt"))),
            1);

  auto rows = expect_ok(pool->query_all<std::string, std::int64_t, double, bool,
                                        std::optional<std::string>, BlobData>(
      "SELECT s, i, d, b, n, x FROM t ORDER BY rowid"));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], std::make_tuple(std::string("owned"), std::int64_t{-9007199254740993}, 2.5,
                                     true, std::optional<std::string>(), bytes));
  auto [s, i, d, b, n, x] = rows[1];
  EXPECT_EQ(s, "view");
  EXPECT_EQ(i, 7);
  EXPECT_FALSE(b);
  EXPECT_EQ(n, std::nullopt);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(x.data()), x.size()), "opt");
}

TEST_F(PoolTest, QueryShapesAndErrors) {
  auto pool = make_pool();
  expect_ok(pool->execute_batch("CREATE TABLE t (id TEXT PRIMARY KEY, v INTEGER)"));
  expect_ok(pool->execute("INSERT INTO t VALUES ('a', 1), ('b', 2)"));

  EXPECT_EQ(expect_ok(pool->query_one<std::int64_t>("SELECT v FROM t WHERE id = ?", "b")), 2);
  auto pair = expect_ok(pool->query_one<std::string, std::int64_t>("SELECT id, v FROM t WHERE v = 1"));
  EXPECT_EQ(pair, std::make_tuple(std::string("a"), std::int64_t{1}));

  auto missing = pool->query_one<std::int64_t>("SELECT v FROM t WHERE id = ?", "zzz");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is_no_row());
  EXPECT_EQ(expect_ok(pool->query_optional<std::int64_t>("SELECT v FROM t WHERE id = 'zzz'")),
            std::nullopt);

  auto duplicate = pool->execute("INSERT INTO t VALUES ('a', 3)");
  ASSERT_FALSE(duplicate);
  EXPECT_TRUE(duplicate.error().is_unique_violation());
  EXPECT_NE(duplicate.error().message.find("UNIQUE constraint failed: t.id"), std::string::npos);

  auto syntax = pool->execute("SELEC 1");
  ASSERT_FALSE(syntax);
  EXPECT_NE(syntax.error().message.find("syntax error"), std::string::npos);

  auto two = pool->execute("DELETE FROM t; DELETE FROM t");
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().code, Error::kUsage);
  EXPECT_EQ(expect_ok(pool->query_one<std::int64_t>("SELECT COUNT(*) FROM t")), 2);
}

TEST_F(PoolTest, EveryConnectionEnforcesForeignKeys) {
  auto pool = make_pool();
  expect_ok(pool->execute_batch(
      "CREATE TABLE parent (id TEXT PRIMARY KEY);"
      "CREATE TABLE child (parent_id TEXT NOT NULL REFERENCES parent(id));"));
  std::vector<Connection> held;
  for (int i = 0; i < 3; ++i) {
    auto conn = pool->acquire();
    ASSERT_TRUE(conn);
    auto orphan = conn->execute("INSERT INTO child VALUES ('nobody')");
    ASSERT_FALSE(orphan) << "connection " << i;
    EXPECT_TRUE(orphan.error().is_foreign_key_violation());
    held.push_back(std::move(*conn));
  }
  EXPECT_EQ(pool->open_connections(), 3u);
}

TEST_F(PoolTest, CachedStatementCanBeUsedTwiceAtOnce) {
  auto pool = make_pool();
  expect_ok(pool->execute_batch("CREATE TABLE t (v INTEGER); INSERT INTO t VALUES (1), (2);"));
  auto conn = pool->acquire();
  ASSERT_TRUE(conn);
  const char* sql = "SELECT v FROM t ORDER BY v";
  auto outer = conn->query(sql);
  ASSERT_TRUE(outer);
  int pairs = 0;
  while (expect_ok(outer->step())) {
    auto inner = conn->query_all<std::int64_t>(sql);
    ASSERT_TRUE(inner);
    pairs += static_cast<int>(inner->size());
  }
  EXPECT_EQ(pairs, 4);
}

// Statements are found by the address of their text first: a buffer that held one text and now holds
// another of the same length must still get the statement of its new text.
TEST_F(PoolTest, ReusedSqlBufferGetsTheStatementOfItsNewText) {
  auto pool = make_pool();
  auto conn = pool->acquire();
  ASSERT_TRUE(conn);
  std::string sql = "SELECT 1";
  for (const char* text : {"SELECT 1", "SELECT 2", "SELECT 1", "SELECT 3"}) {
    sql.replace(0, sql.size(), text);
    EXPECT_EQ(expect_ok(conn->query_one<std::int64_t>(sql)), text[7] - '0') << text;
    const std::string copy = sql;  // the same text elsewhere finds the same statement
    EXPECT_EQ(expect_ok(conn->query_one<std::int64_t>(copy)), text[7] - '0') << text;
  }
}

// A full statement cache makes room by dropping its least recently used entry: a statement run between
// each of many one-off statements stays prepared, and the oldest one-offs go.
TEST_F(PoolTest, AFullStatementCacheKeepsTheStatementsInUse) {
  auto options = testing::file_options(dir_.file());
  options.statement_cache_capacity = 8;
  auto pool = make_pool(options);
  auto conn = pool->acquire();
  ASSERT_TRUE(conn);
  const char* hot = "SELECT 0";
  for (int i = 1; i <= 40; ++i) {
    EXPECT_EQ(expect_ok(conn->query_one<std::int64_t>(hot)), 0);
    EXPECT_EQ(expect_ok(conn->query_one<std::int64_t>("SELECT " + std::to_string(i))), i);
  }
  std::vector<std::string> prepared;
  for (sqlite3_stmt* stmt = sqlite3_next_stmt(conn->native(), nullptr); stmt != nullptr;
       stmt = sqlite3_next_stmt(conn->native(), stmt)) {
    prepared.emplace_back(sqlite3_sql(stmt));
  }
  std::ranges::sort(prepared);
  EXPECT_EQ(prepared, (std::vector<std::string>{"SELECT 0", "SELECT 34", "SELECT 35", "SELECT 36", "SELECT 37",
                                                "SELECT 38", "SELECT 39", "SELECT 40"}));
}

TEST_F(PoolTest, TransactionRollsBackUnlessCommitted) {
  auto pool = make_pool();
  expect_ok(pool->execute_batch("CREATE TABLE t (v INTEGER)"));
  {
    auto tx = begin_immediate(*pool);
    ASSERT_TRUE(tx);
    expect_ok(tx->conn().execute("INSERT INTO t VALUES (1)"));
  }
  {
    auto tx = begin_immediate(*pool);
    ASSERT_TRUE(tx);
    expect_ok(tx->conn().execute("INSERT INTO t VALUES (2)"));
    expect_ok(tx->commit());
  }
  auto conn = pool->acquire();
  ASSERT_TRUE(conn);
  {
    auto tx = begin_immediate(*conn);
    ASSERT_TRUE(tx);
    expect_ok(conn->execute("INSERT INTO t VALUES (3)"));
    auto nested = begin_immediate(*conn);
    EXPECT_FALSE(nested);
  }
  EXPECT_FALSE(conn->in_transaction());
  EXPECT_EQ(expect_ok(conn->query_all<std::int64_t>("SELECT v FROM t")),
            std::vector<std::int64_t>{2});
}

TEST_F(PoolTest, WriteTransactionsTakeTurns) {
  auto options = testing::file_options(dir_.file());
  // Long enough for the first writer's commit (a sync to disk) on a busy machine: the second writer
  // waits that long at most.
  options.busy_timeout = 1s;
  auto pool = make_pool(options);
  expect_ok(pool->execute_batch("PRAGMA journal_mode=WAL; CREATE TABLE t (v INTEGER)"));

  std::optional<Transaction> first = expect_ok(begin_immediate(*pool));
  auto blocked = begin_immediate(*pool);
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().is_busy());
  // Readers go on meanwhile.
  EXPECT_EQ(expect_ok(pool->query_one<std::int64_t>("SELECT COUNT(*) FROM t")), 0);

  std::thread second([&] {
    auto tx = begin_immediate(*pool);
    ASSERT_TRUE(tx) << tx.error().message;
    expect_ok(tx->conn().execute("INSERT INTO t VALUES (2)"));
    expect_ok(tx->commit());
  });
  std::this_thread::sleep_for(20ms);
  expect_ok(first->conn().execute("INSERT INTO t VALUES (1)"));
  expect_ok(first->commit());
  first.reset();
  second.join();
  EXPECT_EQ(expect_ok(pool->query_all<std::int64_t>("SELECT v FROM t ORDER BY rowid")),
            (std::vector<std::int64_t>{1, 2}));
}

// A turn handed back goes to the one who was waiting, not to whoever asks next: a writer that
// never pauses asks again at once, and the checkpointer waiting for its turn would never get one.
TEST(WriteTurnTest, AHandedBackTurnGoesToTheOneWaitingFirst) {
  detail::WriteTurn turn;
  ASSERT_TRUE(turn.try_take_for(0ms));
  std::atomic<bool> waiter_had_it{false};
  std::thread waiter([&] {
    ASSERT_TRUE(turn.try_take_for(5s));
    waiter_had_it = true;
    turn.give_back();
  });
  while (turn.waiting() == 0) std::this_thread::yield();
  turn.give_back();
  ASSERT_TRUE(turn.try_take_for(5s));
  EXPECT_TRUE(waiter_had_it);
  turn.give_back();
  waiter.join();
  // One whose wait ends without the turn leaves the queue: the next hand-back frees the turn.
  ASSERT_TRUE(turn.try_take_for(0ms));
  EXPECT_FALSE(turn.try_take_for(10ms));
  EXPECT_EQ(turn.waiting(), 0u);
  turn.give_back();
  EXPECT_TRUE(turn.try_take_for(0ms));
  turn.give_back();
}

TEST_F(PoolTest, ConnectionLeftInTransactionIsRolledBackWhenReturned) {
  auto pool = make_pool();
  expect_ok(pool->execute_batch("CREATE TABLE t (v INTEGER)"));
  {
    auto conn = pool->acquire();
    ASSERT_TRUE(conn);
    expect_ok(conn->execute_batch("BEGIN; INSERT INTO t VALUES (1);"));
  }
  EXPECT_EQ(expect_ok(pool->query_one<std::int64_t>("SELECT COUNT(*) FROM t")), 0);
  auto tx = begin_immediate(*pool);
  EXPECT_TRUE(tx);
}

TEST_F(PoolTest, AcquireTimesOutWhenAllConnectionsAreHeld) {
  auto options = testing::file_options(dir_.file());
  options.max_connections = 2;
  options.acquire_timeout = 150ms;
  auto pool = make_pool(options);
  auto first = pool->acquire();
  auto second = pool->acquire();
  ASSERT_TRUE(first && second);
  const auto start = std::chrono::steady_clock::now();
  auto third = pool->acquire();
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().code, Error::kPoolTimeout);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
  EXPECT_EQ(pool->open_connections(), 2u);
}

TEST_F(PoolTest, WaitersAreServedInArrivalOrder) {
  auto options = testing::file_options(dir_.file());
  options.max_connections = 1;
  auto pool = make_pool(options);
  std::optional<Connection> held = expect_ok(pool->acquire());

  std::mutex order_mutex;
  std::vector<int> order;
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&, i] {
      auto conn = pool->acquire();
      ASSERT_TRUE(conn);
      std::lock_guard lock(order_mutex);
      order.push_back(i);
    });
    // Each waiter queues up before the next one arrives.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (pool->waiting_acquirers() < static_cast<std::size_t>(i + 1) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::yield();
    EXPECT_EQ(pool->waiting_acquirers(), static_cast<std::size_t>(i + 1));
  }
  held.reset();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(pool->open_connections(), 1u);
}

// A TEMP table lives only as long as its connection, so it shows whether a connection was reused.
bool reused_connection(Pool& pool) {
  auto conn = pool.acquire();
  if (!conn) return false;
  const bool reused = conn->execute_batch("INSERT INTO temp.marker VALUES (1)").has_value();
  if (!reused) (void)conn->execute_batch("CREATE TEMP TABLE marker (v INTEGER)");
  return reused;
}

TEST_F(PoolTest, IdleAndOldConnectionsAreReplaced) {
  struct Case {
    std::chrono::seconds idle_timeout;
    std::chrono::seconds max_lifetime;
    bool reused;
  };
  for (const Case& c : {Case{600s, 1800s, true}, Case{0s, 1800s, false}, Case{600s, 0s, false}}) {
    auto options = testing::file_options(dir_.file());
    options.idle_timeout = c.idle_timeout;
    options.max_lifetime = c.max_lifetime;
    auto pool = make_pool(options);
    EXPECT_FALSE(reused_connection(*pool));
    pool->close_expired_connections();  // what housekeeping does
    EXPECT_EQ(reused_connection(*pool), c.reused)
        << "idle " << c.idle_timeout.count() << " lifetime " << c.max_lifetime.count();
    EXPECT_LE(pool->open_connections(), 1u);  // the replaced one was closed, not kept
  }
}

// Commits only report the log's length; the checkpointer copies the log into the database file on
// its own connection while readers and writers go on.
TEST_F(PoolTest, TheLogIsCheckpointedOffTheCommitPath) {
  auto pool = make_pool();
  expect_ok(pool->execute_batch("PRAGMA journal_mode=WAL; CREATE TABLE t (v BLOB)"));
  const std::string page(4000, 'x');
  for (int i = 0; i < 1200 && pool->checkpoints() == 0; ++i) {
    expect_ok(pool->execute("INSERT INTO t VALUES (?)", page));
  }
  for (const auto deadline = std::chrono::steady_clock::now() + 5s;
       pool->checkpoints() == 0 && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_GT(pool->checkpoints(), 0u);
  // The rows are in the database file itself now, not only in the log.
  EXPECT_GT(std::filesystem::file_size(pool->options().path), 1'000'000u);
  auto conn = expect_ok(pool->acquire());
  EXPECT_EQ(expect_ok(conn.query_one<std::int64_t>("PRAGMA synchronous")), 2);  // FULL
}

// The checkpoint sequence number in the header of the database's write-ahead log: it grows each time
// a write starts the log over from its beginning.
std::uint32_t log_restarts(const std::string& database) {
  std::ifstream log(database + "-wal", std::ios::binary);
  std::array<unsigned char, 16> header{};
  log.read(reinterpret_cast<char*>(header.data()), header.size());
  return std::uint32_t{header[12]} << 24 | std::uint32_t{header[13]} << 16 | std::uint32_t{header[14]} << 8 |
         std::uint32_t{header[15]};
}

// A writer that never pauses leaves a copying checkpoint behind every time; the frames it wrote
// meanwhile are copied while it waits for its turn, so that its next write starts the log over
// instead of extending it, and no write is lost on the way.
TEST_F(PoolTest, AWriterThatNeverPausesStillGetsTheLogStartedOver) {
  auto pool = make_pool();
  expect_ok(pool->execute_batch("PRAGMA journal_mode=WAL; CREATE TABLE t (v BLOB)"));
  const std::string page(4000, 'x');
  std::int64_t written = 0;
  for (const auto deadline = std::chrono::steady_clock::now() + 60s;
       pool->checkpoints() < 2 && std::chrono::steady_clock::now() < deadline; ++written) {
    auto tx = expect_ok(begin_immediate(*pool));
    expect_ok(tx->execute("INSERT INTO t VALUES (?)", page));
    expect_ok(tx.commit());
  }
  ASSERT_GE(pool->checkpoints(), 2u);
  EXPECT_GE(log_restarts(pool->options().path), 1u);
  EXPECT_EQ(expect_ok(pool->query_one<std::int64_t>("SELECT COUNT(*) FROM t")), written);
}

// Writers that arrive while a batch commits are committed together in the next one, which the first
// batch's committer goes on to commit on its own thread: handing it to a waiting writer would leave
// the disk idle while that writer wakes up.
TEST_F(PoolTest, ConcurrentBatchedWritesShareOneCommit) {
  auto pool = make_pool();
  expect_ok(pool->execute_batch("PRAGMA journal_mode=WAL; CREATE TABLE t (v INTEGER UNIQUE)"));
  std::mutex seen;
  std::set<std::thread::id> committed_on;
  auto insert = [&](int value) {
    return pool->write_batched([&, value](Connection& conn) {
      std::lock_guard lock(seen);
      committed_on.insert(std::this_thread::get_id());
      return conn.execute("INSERT INTO t VALUES (?)", value);
    });
  };

  // While another transaction holds the write turn, the first batch waits to begin and the other
  // writers queue behind it.
  std::optional<Transaction> holder = expect_ok(begin_immediate(*pool));
  std::vector<std::thread> writers;
  writers.emplace_back([&] { EXPECT_TRUE(insert(0)); });
  while (!pool->batch_state().committing) std::this_thread::sleep_for(1ms);
  for (int i = 1; i <= 7; ++i) writers.emplace_back([&, i] { EXPECT_TRUE(insert(i)); });
  while (pool->batch_state().queued < 7) std::this_thread::sleep_for(1ms);
  holder.reset();
  for (auto& writer : writers) writer.join();

  EXPECT_EQ(pool->batch_state().batches, 2u);
  EXPECT_EQ(committed_on.size(), 1u);
  EXPECT_EQ(expect_ok(pool->query_one<std::int64_t>("SELECT COUNT(*) FROM t")), 8);
}

// Commits changing watched tables are counted once they have ended: a write in a transaction, or in
// autocommit while another statement of the connection still runs (which holds the implicit
// transaction open), counts only when that ends; batched writes count with their batch; other
// tables count nothing.
TEST_F(PoolTest, CommitsChangingWatchedTablesAreCountedOnceCommitted) {
  auto pool = make_pool();
  expect_ok(pool->execute_batch("CREATE TABLE watched (v INTEGER); CREATE TABLE other (v INTEGER);"
                                "INSERT INTO other VALUES (1), (2)"));
  pool->watch_tables({"watched"});
  EXPECT_EQ(pool->watched_commits(), 0u);

  expect_ok(pool->execute("INSERT INTO other VALUES (3)"));
  EXPECT_EQ(pool->watched_commits(), 0u);
  expect_ok(pool->execute("INSERT INTO watched VALUES (1)"));
  EXPECT_EQ(pool->watched_commits(), 1u);

  {
    auto tx = expect_ok(begin_immediate(*pool));
    expect_ok(tx.conn().execute("UPDATE watched SET v = 2"));
    EXPECT_EQ(pool->watched_commits(), 1u);
    expect_ok(tx.commit());
  }
  EXPECT_EQ(pool->watched_commits(), 2u);

  {
    auto conn = expect_ok(pool->acquire());
    auto reading = expect_ok(conn.query("SELECT v FROM other"));
    ASSERT_TRUE(expect_ok(reading.step()));
    expect_ok(conn.execute("DELETE FROM watched WHERE v = 2"));
    EXPECT_EQ(pool->watched_commits(), 2u);
  }
  EXPECT_EQ(pool->watched_commits(), 3u);

  expect_ok(pool->write_batched([](Connection& conn) { return conn.execute("INSERT INTO watched VALUES (3)"); }));
  EXPECT_EQ(pool->watched_commits(), 4u);

  // Emptying the table at once would go past the count; it goes row by row instead, and a watched
  // table is never dropped unnoticed.
  expect_ok(pool->execute("DELETE FROM watched"));
  EXPECT_EQ(pool->watched_commits(), 5u);
  EXPECT_FALSE(pool->execute("DROP TABLE watched"));
}

// A member whose own work fails keeps only its own writes out; its error and its exception reach its
// caller alone.
TEST_F(PoolTest, AFailedBatchMemberLeavesTheOthersWritesIn) {
  auto pool = make_pool();
  expect_ok(pool->execute_batch("PRAGMA journal_mode=WAL; CREATE TABLE t (v INTEGER UNIQUE)"));
  expect_ok(pool->execute("INSERT INTO t VALUES (1)"));
  std::optional<Transaction> holder = expect_ok(begin_immediate(*pool));

  std::thread first([&] {  // commits a batch of its own once the holder is gone
    EXPECT_TRUE(pool->write_batched([](Connection& conn) { return conn.execute("INSERT INTO t VALUES (10)"); }));
  });
  while (!pool->batch_state().committing) std::this_thread::sleep_for(1ms);
  std::thread good([&] {
    EXPECT_TRUE(pool->write_batched([](Connection& conn) { return conn.execute("INSERT INTO t VALUES (2)"); }));
  });
  std::thread duplicate([&] {
    auto refused = pool->write_batched([](Connection& conn) -> Result<std::int64_t> {
      auto half = conn.execute("INSERT INTO t VALUES (3)");  // undone with the rest of this member
      if (!half) return half;
      return conn.execute("INSERT INTO t VALUES (1)");
    });
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is_unique_violation());
  });
  std::thread throwing([&] {
    EXPECT_THROW(pool->write_batched([](Connection& conn) -> Result<std::int64_t> {
      (void)conn.execute("INSERT INTO t VALUES (4)");
      throw std::runtime_error("handler fault");
    }), std::runtime_error);
  });
  while (pool->batch_state().queued < 3) std::this_thread::sleep_for(1ms);
  holder.reset();
  for (auto* thread : {&first, &good, &duplicate, &throwing}) thread->join();

  EXPECT_EQ(expect_ok(pool->query_all<std::int64_t>("SELECT v FROM t ORDER BY v")),
            (std::vector<std::int64_t>{1, 2, 10}));
}

// A member alone in its batch: what its failed or throwing work wrote goes, and the connection is
// left ready for the next batch.
TEST_F(PoolTest, ALoneBatchMemberThatFailsLeavesNothing) {
  auto pool = make_pool();
  expect_ok(pool->execute_batch("PRAGMA journal_mode=WAL; CREATE TABLE t (v INTEGER UNIQUE)"));
  expect_ok(pool->execute("INSERT INTO t VALUES (1)"));
  auto refused = pool->write_batched([](Connection& conn) -> Result<std::int64_t> {
    auto half = conn.execute("INSERT INTO t VALUES (2)");
    if (!half) return half;
    return conn.execute("INSERT INTO t VALUES (1)");
  });
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is_unique_violation());
  EXPECT_THROW(pool->write_batched([](Connection& conn) -> Result<std::int64_t> {
    (void)conn.execute("INSERT INTO t VALUES (3)");
    throw std::runtime_error("handler fault");
  }), std::runtime_error);
  EXPECT_EQ(expect_ok(pool->write_batched([](Connection& conn) { return conn.execute("INSERT INTO t VALUES (4)"); })),
            1);
  EXPECT_EQ(expect_ok(pool->query_all<std::int64_t>("SELECT v FROM t ORDER BY v")), (std::vector<std::int64_t>{1, 4}));
  EXPECT_EQ(pool->batch_state().batches, 3u);
}

// What follows a batched write runs once its batch has committed, member after member in the order
// they queued, before any of them is answered; never for a member whose work failed; and what it
// throws reaches its own caller alone, whose write stays in.
TEST_F(PoolTest, WhatFollowsABatchedWriteRunsInQueueOrderOnceCommitted) {
  auto pool = make_pool();
  expect_ok(pool->execute_batch("PRAGMA journal_mode=WAL; CREATE TABLE t (v INTEGER UNIQUE)"));
  expect_ok(pool->execute("INSERT INTO t VALUES (1)"));
  std::mutex mutex;
  std::vector<std::string> followed;
  auto follow = [&](std::string what) {
    std::lock_guard lock(mutex);
    // The write is committed: another connection sees it.
    followed.push_back(what + (expect_ok(pool->query_one<std::int64_t>("SELECT COUNT(*) FROM t")) > 1 ? "" : "?"));
  };
  auto followed_now = [&] {
    std::lock_guard lock(mutex);
    return followed;
  };
  std::optional<Transaction> holder = expect_ok(begin_immediate(*pool));
  std::thread first([&] {
    EXPECT_TRUE(pool->write_batched([](Connection& conn) { return conn.execute("INSERT INTO t VALUES (10)"); },
                                    [&] { follow("first"); }));
  });
  while (!pool->batch_state().committing) std::this_thread::sleep_for(1ms);

  struct Member {
    std::string name;
    int value;
    bool throws;
  };
  const Member members[] = {{"good", 2, false}, {"duplicate", 1, false}, {"throwing", 3, true}, {"last", 4, false}};
  std::vector<std::thread> writers;
  for (std::size_t i = 0; i < std::size(members); ++i) {
    writers.emplace_back([&, member = members[i]] {
      auto write = [&] {
        return pool->write_batched(
            [&](Connection& conn) { return conn.execute("INSERT INTO t VALUES (?)", member.value); },
            [&] {
              follow(member.name);
              if (member.throws) throw std::runtime_error("announcement fault");
            });
      };
      if (member.throws) {
        EXPECT_THROW((void)write(), std::runtime_error);
      } else if (member.value == 1) {
        EXPECT_FALSE(write());
      } else {
        EXPECT_TRUE(write());
        const auto seen = followed_now();
        EXPECT_NE(std::ranges::find(seen, member.name), seen.end()) << member.name << " answered before it was followed";
      }
    });
    while (pool->batch_state().queued < i + 1) std::this_thread::sleep_for(1ms);
  }
  holder.reset();
  first.join();
  for (auto& writer : writers) writer.join();

  EXPECT_EQ(followed_now(), (std::vector<std::string>{"first", "good", "throwing", "last"}));
  EXPECT_EQ(expect_ok(pool->query_all<std::int64_t>("SELECT v FROM t ORDER BY v")),
            (std::vector<std::int64_t>{1, 2, 3, 4, 10}));
}

// Under a shared connection every acquire on the thread hands out one connection; it goes back once
// the scope and the last handle borrowed from it have ended.
TEST_F(PoolTest, ASharedConnectionServesTheWholeScope) {
  auto pool = make_pool();
  std::optional<Connection> outliving;
  {
    SharedConnection shared(*pool);
    EXPECT_FALSE(reused_connection(*pool));  // creates the TEMP marker table
    EXPECT_TRUE(reused_connection(*pool));
    EXPECT_TRUE(reused_connection(*pool));
    {
      SharedConnection nested(*pool);  // changes nothing
      EXPECT_TRUE(reused_connection(*pool));
    }
    auto tx = expect_ok(begin_immediate(*pool));
    expect_ok(tx->execute_batch("INSERT INTO temp.marker VALUES (2)"));
    // Reads through the pool inside the transaction see its writes.
    EXPECT_EQ(expect_ok(pool->query_one<std::int64_t>("SELECT COUNT(*) FROM temp.marker WHERE v = 2")), 1);
    expect_ok(tx.commit());
    EXPECT_EQ(pool->open_connections(), 1u);
    EXPECT_EQ(pool->idle_connections(), 0u);
    outliving = expect_ok(pool->acquire());
  }
  EXPECT_EQ(pool->idle_connections(), 0u);  // still borrowed
  EXPECT_EQ(expect_ok(outliving->query_one<std::int64_t>("SELECT COUNT(*) FROM temp.marker")), 4);
  outliving.reset();
  EXPECT_EQ(pool->idle_connections(), 1u);
  EXPECT_EQ(pool->open_connections(), 1u);
}

// A scope that must not wait takes an idle connection at once or none, reads through it, and refuses
// every kind of write instead of waiting for the write turn or the disk; the connection it lent
// writes again afterwards.
TEST_F(PoolTest, AScopeWithoutWaitingReadsAndRefusesWrites) {
  auto options = testing::file_options(dir_.file());
  options.max_connections = 1;
  auto pool = make_pool(options);
  expect_ok(pool->execute_batch("CREATE TABLE t (v INTEGER); INSERT INTO t VALUES (1)"));
  {
    auto held = expect_ok(pool->acquire());
    SharedConnection none(*pool, SharedConnection::WithoutWaiting{});
    EXPECT_FALSE(none.ready()) << "took a connection somebody holds";
  }
  {
    SharedConnection shared(*pool, SharedConnection::WithoutWaiting{});
    ASSERT_TRUE(shared.ready());
    EXPECT_EQ(expect_ok(pool->query_one<std::int64_t>("SELECT COUNT(*) FROM t")), 1);
    SharedConnection nested(*pool);  // an inner scope keeps the outer one's rule
    const Result<std::int64_t> writes[] = {
        pool->execute("INSERT INTO t VALUES (2)"),
        pool->query_one<std::int64_t>("DELETE FROM t RETURNING v"),
        [&]() -> Result<std::int64_t> {
          auto tx = begin_immediate(*pool);
          if (!tx) return std::unexpected(tx.error());
          return 0;
        }(),
        pool->write_batched([](Connection& conn) { return conn.execute("INSERT INTO t VALUES (3)"); }),
    };
    for (std::size_t i = 0; i < std::size(writes); ++i) {
      ASSERT_FALSE(writes[i]) << "write " << i;
      EXPECT_EQ(writes[i].error().code, Error::kUsage) << "write " << i;
    }
    SharedConnection::give_back_while_unused();  // keeps it: taking it again could wait
    EXPECT_EQ(pool->idle_connections(), 0u);
  }
  EXPECT_EQ(pool->idle_connections(), 1u);
  EXPECT_EQ(expect_ok(pool->execute("INSERT INTO t VALUES (4)")), 1);
  EXPECT_EQ(expect_ok(pool->query_one<std::int64_t>("SELECT COUNT(*) FROM t")), 2);
}

// A scope that must not wait and finds every open connection busy has a spare opened by the next
// scope that may wait, so that the next one finds a connection idle; at the pool's bound nothing is
// opened.
TEST_F(PoolTest, AScopeWithoutWaitingThatMissedGetsASpareForTheNext) {
  for (const std::size_t bound : {std::size_t{1}, std::size_t{3}}) {
    auto options = testing::file_options(dir_.file());
    options.max_connections = bound;
    auto pool = make_pool(options);
    expect_ok(pool->execute_batch("CREATE TABLE IF NOT EXISTS t (v INTEGER)"));
    auto held = expect_ok(pool->acquire());  // the one open connection
    {
      SharedConnection missed(*pool, SharedConnection::WithoutWaiting{});
      EXPECT_FALSE(missed.ready());
    }
    EXPECT_EQ(pool->open_connections(), 1u);
    { SharedConnection may_wait(*pool); }
    { SharedConnection may_wait_again(*pool); }  // one spare per miss
    EXPECT_EQ(pool->open_connections(), bound == 1 ? 1u : 2u) << "bound " << bound;
    SharedConnection next(*pool, SharedConnection::WithoutWaiting{});
    EXPECT_EQ(next.ready(), bound > 1) << "bound " << bound;
  }
}

// A writer waiting for its batch gives its shared connection back meanwhile, so waiting writers
// never hold the connections that readers and the batch's committer need.
TEST_F(PoolTest, AWriterWaitingForItsBatchHoldsNoConnection) {
  auto options = testing::file_options(dir_.file());
  options.max_connections = 3;
  auto pool = make_pool(options);
  expect_ok(pool->execute_batch("PRAGMA journal_mode=WAL; CREATE TABLE t (v INTEGER)"));
  std::optional<Transaction> holder = expect_ok(begin_immediate(*pool));  // connection 1
  std::thread committer([&] {  // connection 2, waiting for the write turn
    EXPECT_TRUE(pool->write_batched([](Connection& conn) { return conn.execute("INSERT INTO t VALUES (1)"); }));
  });
  while (!pool->batch_state().committing) std::this_thread::sleep_for(1ms);
  std::thread request([&] {
    SharedConnection shared(*pool);
    EXPECT_EQ(expect_ok(pool->query_one<std::int64_t>("SELECT COUNT(*) FROM t")), 0);  // connection 3
    EXPECT_TRUE(pool->write_batched([](Connection& conn) { return conn.execute("INSERT INTO t VALUES (2)"); }));
  });
  while (pool->batch_state().queued < 1) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(pool->idle_connections(), 1u);
  holder.reset();
  committer.join();
  request.join();
  EXPECT_EQ(expect_ok(pool->query_one<std::int64_t>("SELECT COUNT(*) FROM t")), 2);
}

// A request that writes alone reads on the connection its batches commit on, and its batch commits
// there again: one connection's page cache serves both, request after request, while other
// connections sit idle.
TEST_F(PoolTest, ALoneWritersRequestsReadWhereItsBatchesCommit) {
  auto pool = make_pool();
  expect_ok(pool->execute_batch("PRAGMA journal_mode=WAL; CREATE TABLE t (v INTEGER)"));
  {
    auto first = expect_ok(pool->acquire());
    auto second = expect_ok(pool->acquire());
  }
  ASSERT_EQ(pool->idle_connections(), 2u);
  sqlite3* committed_on = nullptr;
  for (int request = 1; request <= 3; ++request) {
    SharedConnection shared(*pool);
    {
      auto conn = expect_ok(pool->acquire());
      EXPECT_EQ(expect_ok(conn.query_one<std::int64_t>("SELECT COUNT(*) FROM t")), request - 1);
      if (committed_on) {
        EXPECT_EQ(conn.native(), committed_on) << "request " << request;
      }
    }
    EXPECT_TRUE(pool->write_batched([&](Connection& writing) {
      committed_on = writing.native();
      return writing.execute("INSERT INTO t VALUES (1)");
    }));
  }
  EXPECT_EQ(pool->open_connections(), 2u);
}

TEST_F(PoolTest, OpenFailureKeepsCapacityFree) {
  auto options = testing::file_options(dir_.file("missing-folder/x/test.db"));
  options.max_connections = 1;
  options.acquire_timeout = 100ms;
  auto pool = make_pool(options);
  for (int i = 0; i < 3; ++i) {
    auto conn = pool->acquire();
    ASSERT_FALSE(conn);
    EXPECT_NE(conn.error().code, Error::kPoolTimeout);
    EXPECT_NE(conn.error().message.find("unable to open"), std::string::npos)
        << conn.error().message;
  }
  EXPECT_EQ(pool->open_connections(), 0u);
}

}  // namespace
}  // namespace tovik::db
