#pragma once

// SQLite connection pool and statement helpers.
//
// Every connection runs with foreign keys on, synchronous FULL, extended result codes, a busy timeout
// and its own cache of prepared statements. The API is synchronous: database work runs on the
// blocking pool.
//
// Usage:
//
//   db::Pool& pool = *state.db;
//
//   // One statement on a pooled connection (taken and given back inside the call):
//   auto changed = pool.execute("UPDATE users SET status = ? WHERE id = ?", status, user_id);
//   auto name = pool.query_one<std::string>("SELECT username FROM users WHERE id = ?", id);
//   auto row = pool.query_optional<std::string, std::int64_t>(
//       "SELECT id, position FROM roles WHERE id = ?", role_id);   // optional<tuple<...>>
//   auto rows = pool.query_all<std::string, std::optional<std::string>>(
//       "SELECT id, topic FROM channels WHERE server_id = ?", server_id);
//
//   // Several statements on one connection:
//   auto conn = pool.acquire();
//   if (!conn) return database_error();
//   auto stmt = conn->query("SELECT id, name FROM roles WHERE server_id = ?", server_id);
//   if (!stmt) return database_error();
//   while (true) {
//     auto more = stmt->step();
//     if (!more) return database_error();
//     if (!*more) break;
//     auto [id, name] = stmt->row<std::string, std::string>();
//   }
//
//   // A write transaction holding the write lock from its first statement:
//   auto tx = db::begin_immediate(pool);
//   if (!tx) return database_error();
//   auto inserted = db::insert_message_with_sequence(tx->conn(), ...);
//   if (!inserted) return database_error();        // dropping `tx` rolls back
//   if (auto done = tx->commit(); !done) return database_error();
//
// Bindable values: std::string, std::string_view, const char*, integers, double, bool, nullptr
// (NULL), db::Blob and std::optional of any of these (nullopt binds NULL).
// Readable values: std::string, std::int64_t (and other integers), double, bool, db::BlobData and
// std::optional of these (NULL reads as nullopt; NULL read into a plain value gives "" / 0).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace tovik::db {

// A failure with SQLite's (extended) result code and its own error text. Pool failures that are not
// SQLite's use the negative codes below.
struct Error {
  int code = 0;
  std::string message;

  static constexpr int kPoolTimeout = -1;  // no connection became free in time
  static constexpr int kNoRow = -2;        // query_one found no row
  static constexpr int kUsage = -3;        // misuse of the API (for instance two statements in one)

  bool is_no_row() const { return code == kNoRow; }
  // UNIQUE or PRIMARY KEY constraint violated.
  bool is_unique_violation() const;
  bool is_foreign_key_violation() const;
  bool is_busy() const;
};

template <class T>
using Result = std::expected<T, Error>;

// Bytes to bind as a BLOB.
struct Blob {
  std::span<const std::byte> bytes;
};
using BlobData = std::vector<std::byte>;

// Where and how to open the database. Built from DATABASE_URL by parse_database_url (startup.hpp).
struct Options {
  std::string path;                 // file path given to sqlite3_open_v2
  bool read_only = false;           // mode=ro
  bool create_if_missing = false;   // mode=rwc
  bool memory = false;              // mode=memory
  bool shared_cache = false;        // cache=shared
  bool foreign_keys = true;
  std::chrono::milliseconds busy_timeout{5000};

  std::size_t max_connections = 10;
  std::chrono::milliseconds acquire_timeout{30'000};
  std::chrono::seconds idle_timeout{600};
  std::chrono::seconds max_lifetime{1800};
  std::size_t statement_cache_capacity = 100;  // per connection; the least recently used goes first
};

namespace detail {
struct RawConnection;
struct CachedStatement;
class Checkpointer;
struct Lease;

// The tables whose committed changes the pool counts (Pool::watch_tables), and the count. Tables
// are only added; a connection's hook reads the list without a lock.
class TableWatch {
 public:
  void add(std::string_view table);
  bool watches(std::string_view table) const;
  void count_commit() { commits_.fetch_add(1, std::memory_order_acq_rel); }
  std::uint64_t commits() const { return commits_.load(std::memory_order_acquire); }

 private:
  std::mutex mutex_;
  std::vector<std::unique_ptr<const std::vector<std::string>>> published_;  // every list handed out
  std::atomic<const std::vector<std::string>*> current_{nullptr};
  std::atomic<std::uint64_t> commits_{0};
};

// A turn that one holder takes and any thread may hand back (the holder's commit may end on
// SQLite's log hook). Waiting is bounded, and the turn goes to those waiting in the order they
// asked: a writer that hands it back and asks again at once would otherwise take it before a waiter
// has woken, every time, and the checkpointer waiting for its turn would never get one.
class WriteTurn {
 public:
  bool try_take_for(std::chrono::milliseconds timeout);
  void give_back();
  // Askers waiting now (tests wait on it to know one is queued).
  std::size_t waiting() const;

 private:
  // One waiting asker, on its own stack; woken under the lock, so that it is still there.
  struct Waiter {
    std::condition_variable handed;
    bool given = false;
  };
  mutable std::mutex mutex_;
  bool taken_ = false;
  std::deque<Waiter*> waiting_;  // the first to ask in front
};
}  // namespace detail

class Connection;
class Transaction;
class Pool;
Result<Transaction> begin_immediate(Connection& conn);

// One prepared statement, borrowed from the connection's cache. Must not outlive its Connection.
// Destruction resets it and clears its bindings so the cache can hand it out again.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are numbered from 1, as in SQLite.
  Result<void> bind(int index, std::int64_t value);
  Result<void> bind(int index, double value);
  Result<void> bind(int index, std::string_view value);
  Result<void> bind(int index, Blob value);
  Result<void> bind_null(int index);

  template <class... Args>
  Result<void> bind_all(const Args&... args);

  // Advances to the next row: true with a row to read, false when done.
  Result<bool> step();
  // Runs the statement to its end; gives the number of rows changed (0 for reads).
  Result<std::int64_t> execute();
  // Makes the statement runnable again with its bindings kept.
  void reset();

  int column_count() const;
  bool is_null(int column) const;
  std::int64_t column_int64(int column) const;
  double column_double(int column) const;
  std::string column_text(int column) const;
  // The text itself, valid until the next step (so not a type `get` or `row` gives).
  std::string_view column_text_view(int column) const;
  BlobData column_blob(int column) const;
  std::string column_name(int column) const;

  template <class T>
  T get(int column) const;

  // The current row as one value (one type) or a tuple (several types), columns from 0.
  template <class... T>
  auto row() const;

 private:
  friend class Connection;
  Statement(detail::RawConnection* owner, detail::CachedStatement* cached, sqlite3_stmt* stmt);
  Error error() const;
  void release();

  detail::RawConnection* owner_ = nullptr;
  detail::CachedStatement* cached_ = nullptr;  // null: not cached, finalized on destruction
  sqlite3_stmt* stmt_ = nullptr;
};

namespace detail {
template <class... T>
using RowType = std::conditional_t<sizeof...(T) == 1, std::tuple_element_t<0, std::tuple<T...>>,
                                   std::tuple<T...>>;
}

class Pool;

// A connection leased from the pool; given back when destroyed.
class Connection {
 public:
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Prepares (or takes from the cache) exactly one SQL statement.
  Result<Statement> prepare(std::string_view sql);

  // Prepares and binds; iterate with step()/row().
  template <class... Args>
  Result<Statement> query(std::string_view sql, const Args&... args);

  // Runs one statement; gives the number of rows changed.
  template <class... Args>
  Result<std::int64_t> execute(std::string_view sql, const Args&... args);

  // First row, or Error::kNoRow when there is none.
  template <class... T, class... Args>
  Result<detail::RowType<T...>> query_one(std::string_view sql, const Args&... args);

  template <class... T, class... Args>
  Result<std::optional<detail::RowType<T...>>> query_optional(std::string_view sql,
                                                              const Args&... args);

  template <class... T, class... Args>
  Result<std::vector<detail::RowType<T...>>> query_all(std::string_view sql, const Args&... args);

  // Runs SQL text of any number of statements without parameters (schema scripts, pragmas).
  Result<void> execute_batch(std::string_view sql);

  std::int64_t last_insert_rowid() const;
  bool in_transaction() const;
  sqlite3* native() const;

 private:
  friend class Pool;
  friend class Transaction;
  friend Result<Transaction> begin_immediate(Connection& conn);
  Connection(std::shared_ptr<Pool> pool, std::unique_ptr<detail::RawConnection> raw);
  explicit Connection(detail::Lease* lease);
  detail::RawConnection& raw() const;
  Pool& pool() const;
  void give_back();
  void release_write_turn();

  std::shared_ptr<Pool> pool_;                  // set for an owned connection
  std::unique_ptr<detail::RawConnection> raw_;  // owned: given back when this ends
  detail::Lease* lease_ = nullptr;              // or borrowed from the thread's shared connection
};

// A write transaction opened with BEGIN IMMEDIATE. Rolls back when destroyed without commit(); a
// transaction that owns its connection gives it back to the pool afterwards.
class Transaction {
 public:
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  Connection& conn() { return *conn_; }
  Connection* operator->() { return conn_; }

  Result<void> commit();
  Result<void> rollback();

 private:
  friend Result<Transaction> begin_immediate(Connection& conn);
  friend Result<Transaction> begin_immediate(Pool& pool);
  Transaction(Connection* borrowed, std::optional<Connection> owned);

  std::optional<Connection> owned_;
  Connection* conn_ = nullptr;
  bool open_ = true;
};

// Reads that see one state of the database: on a connection outside a transaction it opens a
// deferred one, so the reads inside share one snapshot and take the log's read lock once instead of
// once per statement; it ends when destroyed. Where a transaction is already open it does nothing.
// Only for reads: a write inside would turn it into a write transaction.
//
//   db::ReadSnapshot snapshot(*conn);
//   auto rows = conn->query(...);      // ... and every later read on conn, until the scope ends
class ReadSnapshot {
 public:
  explicit ReadSnapshot(Connection& conn);
  ~ReadSnapshot();
  ReadSnapshot(const ReadSnapshot&) = delete;
  ReadSnapshot& operator=(const ReadSnapshot&) = delete;

 private:
  Connection* conn_ = nullptr;  // null when nothing was opened
};

// Takes a connection from the pool and opens BEGIN IMMEDIATE on it.
Result<Transaction> begin_immediate(Pool& pool);
// Opens BEGIN IMMEDIATE on a connection the caller holds (which must outlive the transaction).
Result<Transaction> begin_immediate(Connection& conn);

// At most max_connections open connections; acquire() waits up to acquire_timeout, waiters are
// served in arrival order, and a connection is tested (not left inside a transaction) before it is
// handed out, without running a statement. Under a SharedConnection, acquire() on that thread hands
// out the thread's one connection instead. A connection past max_lifetime is closed when it is given back; idle ones
// past idle_timeout close when close_expired_connections() runs (from housekeeping), so acquire()
// and give-back only take the pool's lock. Commits never checkpoint the log themselves: the pool's
// checkpointer thread does (see pool.cpp). Always held by shared_ptr.
class Pool : public std::enable_shared_from_this<Pool> {
 public:
  // Opens the pool; opens no connection yet.
  static std::shared_ptr<Pool> create(Options options);
  ~Pool();

  Result<Connection> acquire();

  // One statement on a connection taken for its duration.
  template <class... Args>
  Result<std::int64_t> execute(std::string_view sql, const Args&... args);
  template <class... T, class... Args>
  Result<detail::RowType<T...>> query_one(std::string_view sql, const Args&... args);
  template <class... T, class... Args>
  Result<std::optional<detail::RowType<T...>>> query_optional(std::string_view sql,
                                                              const Args&... args);
  template <class... T, class... Args>
  Result<std::vector<detail::RowType<T...>>> query_all(std::string_view sql, const Args&... args);
  Result<void> execute_batch(std::string_view sql);

  // Group commit: runs `work` inside a write transaction shared with the other callers waiting at the
  // same time, and returns its result once that transaction has committed (synchronous FULL: on
  // disk). Each caller's work runs under its own savepoint, so a caller whose work fails leaves the
  // others' writes in; a failure of BEGIN or COMMIT fails every caller of the batch. The first caller
  // to find no batch running commits the next one itself, so a lone writer never waits for another
  // thread, and goes on with the batches that queue meanwhile (a few at most) before handing over.
  // `work` must not keep the connection or commit.
  //
  //   auto stored = pool.write_batched([&](db::Connection& conn) {
  //     return db::insert_message_with_sequence(conn, id, channel_id, author_id, text, nonce, now, {});
  //   });
  template <class Work>
  auto write_batched(Work&& work) -> std::invoke_result_t<Work&, Connection&>;

  // The same, and `then()` once the batch has committed when `work` succeeded: on the committing
  // thread, member after member in the batch's order, before any caller of the batch is answered,
  // while the next batch may already be committing. What a caller announces of its write there goes
  // out in commit order without the batch's callers waking one after the other to do it. `then`
  // should not write (the whole batch waits for it); what it throws reaches its own caller.
  //
  //   pool.write_batched(insert, [&] { ticket.broadcast_to_channel(channel_id, frame_of(record)); });
  template <class Work, class Then>
  auto write_batched(Work&& work, Then&& then) -> std::invoke_result_t<Work&, Connection&>;

  // Closes idle connections past idle_timeout or max_lifetime.
  void close_expired_connections();

  // Counting the commits that change given tables, for readers that keep a copy of what those
  // tables hold: such a reader takes the count before it reads and trusts its copy only while the
  // count stays the same. A commit is counted once it has ended, so no copy read before it is
  // trusted after it (changes cascaded by foreign keys count too). Only this pool's connections
  // are seen: the server is its database's one writer. Tables are added, never removed; watch them
  // once the schema is in place (a watched table's rows are deleted one by one, so that each is seen,
  // and dropping it fails as not authorized).
  //
  //   pool.watch_tables({"roles", "member_roles"});
  //   const auto seen = pool.watched_commits();
  //   auto copy = read_roles(pool);
  //   ... later: if (pool.watched_commits() != seen) copy = read_roles(pool);
  void watch_tables(std::initializer_list<std::string_view> tables);
  std::uint64_t watched_commits() const { return watch_.commits(); }

  const Options& options() const { return options_; }
  std::size_t open_connections() const;
  // Checkpoints the checkpointer has run so far.
  std::uint64_t checkpoints() const;
  std::size_t idle_connections() const;
  // acquire() calls waiting for a connection now (tests wait on it to line waiters up).
  std::size_t waiting_acquirers() const;
  // Group commit at this moment: batches committed (or failed) so far, whether one is being
  // committed, and the callers waiting for the next one.
  struct BatchState {
    std::uint64_t batches = 0;
    bool committing = false;
    std::size_t queued = 0;
  };
  BatchState batch_state() const;

  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

 private:
  friend class Connection;
  friend class SharedConnection;
  friend Result<Transaction> begin_immediate(Connection& conn);
  struct Waiter;
  struct PrivateTag {};
  struct BatchMember;
  // Runs one member's work in the current or next batch; its own result, or the batch's failure.
  Result<void> run_batched(BatchMember& member);
  void commit_batch(std::vector<BatchMember*>& batch);
  // Runs `then` of every member whose work was committed, in the batch's order.
  static void run_after_commit(std::vector<BatchMember*>& batch);

 public:
  Pool(PrivateTag, Options options);

 private:
  Result<std::unique_ptr<detail::RawConnection>> open_raw();
  // An idle connection (`preferred` when it is idle, otherwise the one used last), or room to open
  // one; otherwise waits in turn.
  Result<std::unique_ptr<detail::RawConnection>> take_raw(const detail::RawConnection* preferred = nullptr);
  // The connection a request's shared scope prefers: the one the batches commit on, while none is
  // being committed. A lone writer's next request then reads on the connection that wrote last,
  // whose page cache is still valid, where any other connection would read every page the write
  // changed again; and its batch finds that connection idle once the scope has handed it back.
  // While batches follow each other, their committer keeps it.
  const detail::RawConnection* connection_for_reads() const;
  void give_back(std::unique_ptr<detail::RawConnection> raw);
  // An idle connection now, or none; never opens one or waits. Finding none idle while there is
  // room for another, it asks for a spare (open_spare_if_wanted).
  std::unique_ptr<detail::RawConnection> take_idle();
  // Opens one idle connection more when take_idle asked for one since, and there is still room.
  // Called where waiting is allowed: the scopes that never wait only use idle connections, and a
  // handler they leave to the blocking threads may need none, so without this the pool would keep
  // as few connections as the first requests opened and those scopes would keep missing.
  void open_spare_if_wanted();
  // Rolls back what the shared connection left open and gives it back.
  void give_back_shared(std::unique_ptr<detail::RawConnection> raw);
  // Hands this thread's shared connection back early when nothing uses it now (a writer waiting for
  // its batch holds no connection meanwhile).
  void give_back_unused_shared();
  void release_capacity();

  Options options_;
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<detail::RawConnection>> idle_;  // most recently used last
  std::deque<Waiter*> waiters_;
  std::size_t open_count_ = 0;
  // Serialises this process's write transactions, so writers queue here instead of polling SQLite's
  // lock through the busy handler. Held from BEGIN IMMEDIATE until the commit has been written,
  // released before any checkpoint runs; the checkpointer takes it for the last frames of a
  // checkpoint that writers overtook.
  detail::WriteTurn write_turn_;
  detail::TableWatch watch_;
  std::unique_ptr<detail::Checkpointer> checkpointer_;  // none for memory and read-only databases
  // Group commit: the members waiting for the next batch, and whether one is being committed.
  mutable std::mutex batch_mutex_;
  std::vector<BatchMember*> batch_queue_;
  std::atomic<bool> batch_running_{false};  // changed under batch_mutex_, read without it too
  std::uint64_t batches_ = 0;
  // The connection the last batch committed on (only compared, never followed: it may be gone).
  std::atomic<const detail::RawConnection*> batch_connection_{nullptr};
  std::atomic<bool> spare_wanted_{false};
};

// One caller of write_batched: its work and what follows its commit (type-erased), its outcome and
// its wake-up.
struct Pool::BatchMember {
  Result<void> (*run)(void* work, Connection& conn) = nullptr;
  void (*then)(void* work) = nullptr;  // none: nothing follows the commit
  void* work = nullptr;
  Result<void> outcome;
  std::exception_ptr failure;
  bool done = false;
  std::condition_variable ready;
};

// One pooled connection for everything a request does on this thread. While it lives, every
// acquire() of its pool on this thread, and so every query, check and begin_immediate made through
// the pool, hands out the same connection, taken at the first of them; it goes back to the pool when
// the scope and the last handle borrowed from it have ended. Reads inside a write transaction of the
// request see that transaction's writes. A scope opened where one is already open for the same pool
// changes nothing.
//
//   {
//     db::SharedConnection shared(*state.db);
//     auto caller = authenticate(state, request);        // one connection ...
//     auto allowed = db::require_channel_permission(*state.db, ...);  // ... the same one
//   }
//
// Work that must never wait (a handler run on an I/O thread) opens its scope `WithoutWaiting`: it
// takes an idle connection at once or none at all (`ready()` false: run the work elsewhere). Inside
// it reads run as usual, while a write statement, begin_immediate and write_batched fail with
// Error::kUsage instead of waiting for the write turn or the disk.
//
//   db::SharedConnection shared(*state.db, db::SharedConnection::WithoutWaiting{});
//   if (!shared.ready()) return hand_to_the_blocking_pool();
class SharedConnection {
 public:
  struct WithoutWaiting {};
  explicit SharedConnection(Pool& pool);
  SharedConnection(Pool& pool, WithoutWaiting);
  ~SharedConnection();
  // False when a scope opened WithoutWaiting found no connection free.
  bool ready() const { return ready_; }
  SharedConnection(const SharedConnection&) = delete;
  SharedConnection& operator=(const SharedConnection&) = delete;

  // Before long work without the database inside a scope (password hashing): hands this thread's
  // connection back when no handle is borrowed from it and no transaction is open; the next acquire
  // takes one again. Does nothing outside a scope.
  static void give_back_while_unused();

 private:
  detail::Lease* lease_ = nullptr;  // null when an outer scope serves
  detail::Lease* outer_ = nullptr;
  bool ready_ = true;
};

// ---- template implementation ----

namespace detail {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
Result<void> bind_one(Statement& stmt, int index, const T& value) {
  using V = std::decay_t<T>;
  if constexpr (std::is_same_v<V, std::nullptr_t> || std::is_same_v<V, std::nullopt_t>) {
    return stmt.bind_null(index);
  } else if constexpr (is_optional<V>::value) {
    if (!value) return stmt.bind_null(index);
    return bind_one(stmt, index, *value);
  } else if constexpr (std::is_same_v<V, bool>) {
    return stmt.bind(index, static_cast<std::int64_t>(value ? 1 : 0));
  } else if constexpr (std::is_integral_v<V>) {
    return stmt.bind(index, static_cast<std::int64_t>(value));
  } else if constexpr (std::is_floating_point_v<V>) {
    return stmt.bind(index, static_cast<double>(value));
  } else if constexpr (std::is_same_v<V, Blob>) {
    return stmt.bind(index, value);
  } else if constexpr (std::is_convertible_v<const V&, std::string_view>) {
    return stmt.bind(index, std::string_view(value));
  } else {
    static_assert(sizeof(V) == 0, "type cannot be bound to an SQL parameter");
  }
}

}  // namespace detail

template <class... Args>
Result<void> Statement::bind_all(const Args&... args) {
  Result<void> result;
  int index = 0;
  ((result = result ? detail::bind_one(*this, ++index, args) : result), ...);
  return result;
}

template <class T>
T Statement::get(int column) const {
  using V = std::decay_t<T>;
  if constexpr (detail::is_optional<V>::value) {
    if (is_null(column)) return std::nullopt;
    return get<typename V::value_type>(column);
  } else if constexpr (std::is_same_v<V, bool>) {
    return column_int64(column) != 0;
  } else if constexpr (std::is_integral_v<V>) {
    return static_cast<V>(column_int64(column));
  } else if constexpr (std::is_floating_point_v<V>) {
    return static_cast<V>(column_double(column));
  } else if constexpr (std::is_same_v<V, std::string>) {
    return column_text(column);
  } else if constexpr (std::is_same_v<V, BlobData>) {
    return column_blob(column);
  } else {
    static_assert(sizeof(V) == 0, "type cannot be read from an SQL column");
  }
}

template <class... T>
auto Statement::row() const {
  if constexpr (sizeof...(T) == 1) {
    return get<T...>(0);
  } else {
    return [this]<std::size_t... I>(std::index_sequence<I...>) {
      return std::tuple<T...>{get<T>(static_cast<int>(I))...};
    }(std::index_sequence_for<T...>{});
  }
}

template <class... Args>
Result<Statement> Connection::query(std::string_view sql, const Args&... args) {
  auto stmt = prepare(sql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto bound = stmt->bind_all(args...); !bound) return std::unexpected(std::move(bound.error()));
  return stmt;
}

template <class... Args>
Result<std::int64_t> Connection::execute(std::string_view sql, const Args&... args) {
  auto stmt = query(sql, args...);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  return stmt->execute();
}

template <class... T, class... Args>
Result<std::optional<detail::RowType<T...>>> Connection::query_optional(std::string_view sql,
                                                                        const Args&... args) {
  auto stmt = query(sql, args...);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  auto more = stmt->step();
  if (!more) return std::unexpected(std::move(more.error()));
  if (!*more) return std::optional<detail::RowType<T...>>{};
  return std::optional<detail::RowType<T...>>{stmt->template row<T...>()};
}

template <class... T, class... Args>
Result<detail::RowType<T...>> Connection::query_one(std::string_view sql, const Args&... args) {
  auto row = query_optional<T...>(sql, args...);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::unexpected(Error{Error::kNoRow, "query returned no rows"});
  return std::move(**row);
}

template <class... T, class... Args>
Result<std::vector<detail::RowType<T...>>> Connection::query_all(std::string_view sql,
                                                                 const Args&... args) {
  auto stmt = query(sql, args...);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  std::vector<detail::RowType<T...>> rows;
  while (true) {
    auto more = stmt->step();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    rows.push_back(stmt->template row<T...>());
  }
  return rows;
}

template <class... Args>
Result<std::int64_t> Pool::execute(std::string_view sql, const Args&... args) {
  auto conn = acquire();
  if (!conn) return std::unexpected(std::move(conn.error()));
  return conn->execute(sql, args...);
}

template <class... T, class... Args>
Result<detail::RowType<T...>> Pool::query_one(std::string_view sql, const Args&... args) {
  auto conn = acquire();
  if (!conn) return std::unexpected(std::move(conn.error()));
  return conn->template query_one<T...>(sql, args...);
}

template <class... T, class... Args>
Result<std::optional<detail::RowType<T...>>> Pool::query_optional(std::string_view sql,
                                                                  const Args&... args) {
  auto conn = acquire();
  if (!conn) return std::unexpected(std::move(conn.error()));
  return conn->template query_optional<T...>(sql, args...);
}

template <class... T, class... Args>
Result<std::vector<detail::RowType<T...>>> Pool::query_all(std::string_view sql,
                                                           const Args&... args) {
  auto conn = acquire();
  if (!conn) return std::unexpected(std::move(conn.error()));
  return conn->template query_all<T...>(sql, args...);
}

template <class Work>
auto Pool::write_batched(Work&& work) -> std::invoke_result_t<Work&, Connection&> {
  return write_batched(std::forward<Work>(work), nullptr);
}

template <class Work, class Then>
auto Pool::write_batched(Work&& work, Then&& then) -> std::invoke_result_t<Work&, Connection&> {
  using Outcome = std::invoke_result_t<Work&, Connection&>;
  struct Slot {
    std::remove_reference_t<Work>* work;
    std::remove_reference_t<Then>* then;
    std::optional<Outcome> outcome;
  } slot{&work, &then, std::nullopt};
  BatchMember member;
  member.work = &slot;
  member.run = [](void* erased, Connection& conn) -> Result<void> {
    auto& typed = *static_cast<Slot*>(erased);
    typed.outcome.emplace((*typed.work)(conn));
    if (!*typed.outcome) return std::unexpected(typed.outcome->error());
    return {};
  };
  if constexpr (!std::is_same_v<std::decay_t<Then>, std::nullptr_t>) {
    member.then = [](void* erased) { (*static_cast<Slot*>(erased)->then)(); };
  }
  Result<void> committed = run_batched(member);
  if (member.failure) std::rethrow_exception(member.failure);
  if (!committed) return std::unexpected(std::move(committed.error()));
  return std::move(*slot.outcome);
}

}  // namespace tovik::db
