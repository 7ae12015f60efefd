#include "server/db/pool.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <string>
#include <thread>
#include <unordered_map>

#include "server/base/clock.hpp"
#include "server/base/text_map.hpp"

namespace tovik::db {

namespace detail {

struct CachedStatement {
  sqlite3_stmt* stmt = nullptr;
  std::string_view sql;  // the cache map's key
  bool in_use = false;
  std::uint64_t last_used = 0;  // the connection's use count when last handed out
};

// Finds cached statements by the address and length of their SQL text without reading the text:
// statements are written as string literals, so one text keeps one address. A direct-mapped table;
// a hit is confirmed by comparing the text, so a reused buffer can never pick a wrong statement.
class AddressIndex {
 public:
  CachedStatement* find(std::string_view sql) const {
    const Slot& slot = slots_[index_of(sql)];
    if (slot.data != sql.data() || slot.entry == nullptr || slot.entry->sql != sql) return nullptr;
    return slot.entry;
  }
  void remember(std::string_view sql, CachedStatement* entry) { slots_[index_of(sql)] = {sql.data(), entry}; }
  void forget(const CachedStatement* entry) {
    for (auto& slot : slots_) {
      if (slot.entry == entry) slot = {};
    }
  }

 private:
  struct Slot {
    const char* data = nullptr;
    CachedStatement* entry = nullptr;
  };
  static constexpr std::size_t slot_count = 256;
  static std::size_t index_of(std::string_view sql) {
    const auto address = reinterpret_cast<std::uintptr_t>(sql.data());
    return ((address >> 3) ^ (address >> 11) ^ sql.size()) % slot_count;
  }
  std::array<Slot, slot_count> slots_{};
};

class Checkpointer;

struct RawConnection {
  sqlite3* handle = nullptr;
  TextMap<std::unique_ptr<CachedStatement>>
      cache;
  AddressIndex by_address;
  std::size_t cache_capacity = 100;
  std::uint64_t statement_uses = 0;  // orders the cache's entries by their last use
  std::chrono::steady_clock::time_point created_at;
  std::chrono::steady_clock::time_point idle_since;
  std::chrono::milliseconds busy_timeout{5000};
  std::chrono::steady_clock::time_point busy_since;
  WriteTurn* write_turn = nullptr;      // held while a begin_immediate transaction writes
  bool reads_only = false;              // lent to a scope that must not wait: writes are refused
  Checkpointer* checkpointer = nullptr;  // told how long the log has grown after each commit
  TableWatch* watch = nullptr;            // the pool's watched tables
  bool watched_change = false;            // a row of a watched table changed since the last commit

  ~RawConnection() {
    for (auto& [sql, cached] : cache) sqlite3_finalize(cached->stmt);
    sqlite3_close_v2(handle);
  }
};

// This thread's shared connection (SharedConnection): taken at the first acquire, handed back when
// the scope and every handle borrowed from it have ended.
struct Lease {
  std::shared_ptr<Pool> pool;
  std::unique_ptr<RawConnection> raw;
  std::size_t borrowed = 0;
  bool scope_open = true;
  bool without_waiting = false;  // taken at once for work that must never wait (see SharedConnection)
};

Error write_refused() {
  return Error{Error::kUsage, "a write inside a scope that must not wait"};
}

thread_local Lease* current_lease = nullptr;

bool WriteTurn::try_take_for(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  if (!taken_ && waiting_.empty()) {
    taken_ = true;
    return true;
  }
  Waiter me;
  waiting_.push_back(&me);
  if (me.handed.wait_for(lock, timeout, [&] { return me.given; })) return true;  // handed over, still taken
  waiting_.erase(std::ranges::find(waiting_, &me));
  return false;
}

void WriteTurn::give_back() {
  std::lock_guard lock(mutex_);
  if (waiting_.empty()) {
    taken_ = false;
    return;
  }
  Waiter* next = waiting_.front();
  waiting_.pop_front();
  next->given = true;
  next->handed.notify_one();
}

std::size_t WriteTurn::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_.size();
}

void release(RawConnection& raw) {
  if (raw.write_turn) std::exchange(raw.write_turn, nullptr)->give_back();
}

void TableWatch::add(std::string_view table) {
  std::lock_guard lock(mutex_);
  const auto* current = current_.load(std::memory_order_acquire);
  auto grown = std::make_unique<std::vector<std::string>>(current ? *current : std::vector<std::string>{});
  if (std::ranges::find(*grown, table) != grown->end()) return;
  grown->emplace_back(table);
  current_.store(grown.get(), std::memory_order_release);
  published_.push_back(std::move(grown));
}

bool TableWatch::watches(std::string_view table) const {
  const auto* current = current_.load(std::memory_order_acquire);
  return current && std::ranges::find(*current, table) != current->end();
}

// After a statement has ended: once no transaction is open and no statement of the connection is
// still running (which would hold the implicit one open), a change to a watched table has been
// committed (or rolled back, which counts as well and does no harm), and is counted.
void note_statement_end(RawConnection& raw) {
  if (!raw.watched_change || !sqlite3_get_autocommit(raw.handle)) return;
  for (sqlite3_stmt* stmt = sqlite3_next_stmt(raw.handle, nullptr); stmt; stmt = sqlite3_next_stmt(raw.handle, stmt)) {
    if (sqlite3_stmt_busy(stmt)) return;
  }
  raw.watched_change = false;
  raw.watch->count_commit();
}

namespace {

Error error_of(sqlite3* handle) {
  return Error{sqlite3_extended_errcode(handle), sqlite3_errmsg(handle)};
}

// Short, growing sleeps up to the connection's busy timeout: a lock held by a brief write is picked
// up within a fraction of a millisecond instead of after SQLite's default back-off steps.
int busy_handler(void* context, int attempts) {
  auto* raw = static_cast<RawConnection*>(context);
  const auto now = machine_time();
  if (attempts == 0) raw->busy_since = now;
  if (now - raw->busy_since >= raw->busy_timeout) return 0;
  const auto pause = std::chrono::microseconds(std::min(50 * (attempts + 1), 2000));
  std::this_thread::sleep_for(pause);
  return 1;
}

}  // namespace

// Keeps the write-ahead log short off the commit path: commits only report the log's length, and
// this thread checkpoints on its own connection, at most once per `pause`, once the log holds
// `passive_pages` pages. The log is written again from its start only by a write that begins once
// every frame is in the database file; writers that never pause would keep a checkpoint copying
// beside them from ever getting there, and the log would grow on and on (every commit then extends
// the file, which costs the disk more than a write into the file's existing blocks, and every read
// searches a longer index). So after each copy the checkpointer copies the frames committed
// meanwhile while it holds the pool's write turn: writers wait for those few pages only. Readers
// that never stop keep a passive checkpoint from ever resetting the log, so past `truncate_pages`
// it waits for them (blocking writers briefly) and truncates the log.
class Checkpointer {
 public:
  static constexpr int passive_pages = 1000;
  static constexpr int truncate_pages = 16'384;
  static constexpr auto pause = std::chrono::milliseconds(200);
  static constexpr auto catch_up_wait = std::chrono::milliseconds(10);
  static constexpr auto truncate_wait = std::chrono::milliseconds(2000);

  Checkpointer(std::string path, WriteTurn& write_turn) : path_(std::move(path)), write_turn_(write_turn) {}
  ~Checkpointer() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
    sqlite3_close_v2(handle_);
  }

  // From the log hook of a commit: wakes the thread when a checkpoint is due. Cheap when not.
  void after_commit(int log_pages) {
    if (log_pages < passive_pages || pending_.exchange(true, std::memory_order_acq_rel)) return;
    std::lock_guard lock(mutex_);
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    wake_.notify_one();
  }

  std::uint64_t runs() const { return runs_.load(std::memory_order_relaxed); }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      wake_.wait(lock, [this] { return stopping_ || pending_.load(std::memory_order_acquire); });
      if (stopping_) break;
      lock.unlock();
      checkpoint();
      pending_.store(false, std::memory_order_release);
      lock.lock();
      wake_.wait_for(lock, pause, [this] { return stopping_; });
    }
  }

  void checkpoint() {
    if (!handle_ && !open()) return;
    int log = 0;
    int done = 0;
    if (!copy_log(log, done)) return;
    runs_.fetch_add(1, std::memory_order_relaxed);
    catch_up_while_writers_wait(log, done);
    if (log >= truncate_pages) sqlite3_wal_checkpoint_v2(handle_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  }

  // A passive checkpoint: copies the log as it was when the copy began, up to the frames a reader
  // still needs, never waiting for anyone. `log` is that length, `done` what is in the file now.
  bool copy_log(int& log, int& done) {
    return sqlite3_wal_checkpoint_v2(handle_, nullptr, SQLITE_CHECKPOINT_PASSIVE, &log, &done) == SQLITE_OK;
  }

  // Copies the frames committed while the last copy ran (none: nothing to do) with writers held
  // back, so that the next write starts the log over: this process's transactions by their turn,
  // and a write without one by SQLite's write lock, which the copy holds (waiting `catch_up_wait`
  // at most for it, and for readers of an older state). Skipped when the turn does not come within
  // a `pause`; a write or a reader that did not end in time leaves a passive copy.
  void catch_up_while_writers_wait(int& log, int& done) {
    if (!write_turn_.try_take_for(pause)) return;
    sqlite3_busy_timeout(handle_, static_cast<int>(catch_up_wait.count()));
    (void)sqlite3_wal_checkpoint_v2(handle_, nullptr, SQLITE_CHECKPOINT_FULL, &log, &done);
    sqlite3_busy_timeout(handle_, static_cast<int>(truncate_wait.count()));
    write_turn_.give_back();
  }

  bool open() {
    if (sqlite3_open_v2(path_.c_str(), &handle_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
      sqlite3_close_v2(std::exchange(handle_, nullptr));
      return false;
    }
    sqlite3_busy_timeout(handle_, static_cast<int>(truncate_wait.count()));
    // The log is opened by the first read; until then a checkpoint finds nothing to do.
    sqlite3_exec(handle_, "SELECT 1 FROM sqlite_master LIMIT 1", nullptr, nullptr, nullptr);
    return true;
  }

  std::string path_;
  WriteTurn& write_turn_;      // the pool's: outlives this
  sqlite3* handle_ = nullptr;  // used by the thread only
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::atomic<bool> pending_{false};
  std::atomic<std::uint64_t> runs_{0};
  std::thread thread_;
};

namespace {

// Runs after every commit that wrote to the log, once SQLite has let go of its write lock: hands the
// write turn to the next writer and reports the log's length to the checkpointer.
// Runs for every row a statement inserts, updates or deletes, foreign-key cascades included.
void update_hook(void* context, int, const char*, const char* table, sqlite3_int64) {
  auto* raw = static_cast<RawConnection*>(context);
  if (!raw->watched_change && raw->watch->watches(table)) raw->watched_change = true;
}

// Asked while a statement is prepared. A DELETE without WHERE would empty its table at once
// without telling the update hook about the rows; for a watched table it goes row by row instead.
// The same answer would let a DROP of the table do nothing, so dropping a watched table is refused.
int authorizer(void* context, int action, const char* first, const char*, const char*, const char*) {
  const auto* raw = static_cast<RawConnection*>(context);
  const bool watched = first != nullptr && raw->watch->watches(first);
  if (!watched) return SQLITE_OK;
  if (action == SQLITE_DROP_TABLE) return SQLITE_DENY;
  return action == SQLITE_DELETE ? SQLITE_IGNORE : SQLITE_OK;
}

int wal_hook(void* context, sqlite3*, const char*, int pages) {
  auto* raw = static_cast<RawConnection*>(context);
  release(*raw);
  if (raw->checkpointer) raw->checkpointer->after_commit(pages);
  return SQLITE_OK;
}

bool only_blank(const char* text) {
  for (; text && *text; ++text) {
    if (!std::isspace(static_cast<unsigned char>(*text)) && *text != ';') return false;
  }
  return true;
}

}  // namespace
}  // namespace detail

using detail::error_of;

bool Error::is_unique_violation() const {
  return code == SQLITE_CONSTRAINT_UNIQUE || code == SQLITE_CONSTRAINT_PRIMARYKEY;
}

bool Error::is_foreign_key_violation() const { return code == SQLITE_CONSTRAINT_FOREIGNKEY; }

bool Error::is_busy() const {
  return code > 0 && ((code & 0xff) == SQLITE_BUSY || (code & 0xff) == SQLITE_LOCKED);
}

// ---- Statement ----

Statement::Statement(detail::RawConnection* owner, detail::CachedStatement* cached,
                     sqlite3_stmt* stmt)
    : owner_(owner), cached_(cached), stmt_(stmt) {}

Statement::Statement(Statement&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)),
      cached_(std::exchange(other.cached_, nullptr)),
      stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    release();
    owner_ = std::exchange(other.owner_, nullptr);
    cached_ = std::exchange(other.cached_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() { release(); }

void Statement::release() {
  if (!stmt_) return;
  if (cached_) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    cached_->in_use = false;
  } else {
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
  detail::note_statement_end(*owner_);
}

Error Statement::error() const { return error_of(owner_->handle); }

Result<void> Statement::bind(int index, std::int64_t value) {
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) return std::unexpected(error());
  return {};
}

Result<void> Statement::bind(int index, double value) {
  if (sqlite3_bind_double(stmt_, index, value) != SQLITE_OK) return std::unexpected(error());
  return {};
}

Result<void> Statement::bind(int index, std::string_view value) {
  if (sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT,
                          SQLITE_UTF8) != SQLITE_OK) {
    return std::unexpected(error());
  }
  return {};
}

Result<void> Statement::bind(int index, Blob value) {
  if (sqlite3_bind_blob64(stmt_, index, value.bytes.data(), value.bytes.size(),
                          SQLITE_TRANSIENT) != SQLITE_OK) {
    return std::unexpected(error());
  }
  return {};
}

Result<void> Statement::bind_null(int index) {
  if (sqlite3_bind_null(stmt_, index) != SQLITE_OK) return std::unexpected(error());
  return {};
}

Result<bool> Statement::step() {
  if (owner_->reads_only && !sqlite3_stmt_readonly(stmt_)) {
    sqlite3_reset(stmt_);
    return std::unexpected(detail::write_refused());
  }
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) {
    detail::note_statement_end(*owner_);
    return false;
  }
  Error failure = error();
  sqlite3_reset(stmt_);
  detail::note_statement_end(*owner_);
  return std::unexpected(std::move(failure));
}

Result<std::int64_t> Statement::execute() {
  while (true) {
    auto more = step();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
  }
  const std::int64_t changed = sqlite3_stmt_readonly(stmt_) ? 0 : sqlite3_changes64(owner_->handle);
  sqlite3_reset(stmt_);
  return changed;
}

void Statement::reset() {
  sqlite3_reset(stmt_);
  detail::note_statement_end(*owner_);
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

bool Statement::is_null(int column) const {
  return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

std::int64_t Statement::column_int64(int column) const {
  return sqlite3_column_int64(stmt_, column);
}

double Statement::column_double(int column) const { return sqlite3_column_double(stmt_, column); }

std::string Statement::column_text(int column) const {
  const auto* text = sqlite3_column_text(stmt_, column);
  if (!text) return {};
  return std::string(reinterpret_cast<const char*>(text),
                     static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

std::string_view Statement::column_text_view(int column) const {
  const auto* text = sqlite3_column_text(stmt_, column);
  if (!text) return {};
  return std::string_view(reinterpret_cast<const char*>(text),
                          static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

BlobData Statement::column_blob(int column) const {
  const auto* bytes = static_cast<const std::byte*>(sqlite3_column_blob(stmt_, column));
  const auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column));
  if (!bytes) return {};
  return BlobData(bytes, bytes + size);
}

std::string Statement::column_name(int column) const {
  const char* name = sqlite3_column_name(stmt_, column);
  return name ? name : "";
}

// ---- Connection ----

Connection::Connection(std::shared_ptr<Pool> pool, std::unique_ptr<detail::RawConnection> raw)
    : pool_(std::move(pool)), raw_(std::move(raw)) {}

// A borrowed handle keeps no reference of its own: the lease holds the pool until its last handle
// ends, and every query then costs no update of the pool's shared count.
Connection::Connection(detail::Lease* lease) : lease_(lease) { ++lease_->borrowed; }

Pool& Connection::pool() const { return pool_ ? *pool_ : *lease_->pool; }

Connection::Connection(Connection&& other) noexcept
    : pool_(std::move(other.pool_)), raw_(std::move(other.raw_)), lease_(std::exchange(other.lease_, nullptr)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    give_back();
    pool_ = std::move(other.pool_);
    raw_ = std::move(other.raw_);
    lease_ = std::exchange(other.lease_, nullptr);
  }
  return *this;
}

Connection::~Connection() { give_back(); }

detail::RawConnection& Connection::raw() const { return raw_ ? *raw_ : *lease_->raw; }

void Connection::give_back() {
  if (raw_) {
    if (!sqlite3_get_autocommit(raw_->handle)) sqlite3_exec(raw_->handle, "ROLLBACK", nullptr, nullptr, nullptr);
    release_write_turn();
    if (pool_) pool_->give_back(std::move(raw_));
    raw_.reset();
    return;
  }
  if (!lease_) return;
  detail::Lease* lease = std::exchange(lease_, nullptr);
  if (--lease->borrowed == 0 && !lease->scope_open) {
    if (lease->raw) lease->pool->give_back_shared(std::move(lease->raw));
    delete lease;
  }
}

Result<Statement> Connection::prepare(std::string_view sql) {
  auto& raw = this->raw();
  detail::CachedStatement* cached = raw.by_address.find(sql);
  if (!cached) {
    if (auto found = raw.cache.find(sql); found != raw.cache.end()) {
      cached = found->second.get();
      raw.by_address.remember(sql, cached);
    }
  }
  if (cached && !cached->in_use) {
    cached->in_use = true;
    cached->last_used = ++raw.statement_uses;
    return Statement(&raw, cached, cached->stmt);
  }
  const bool cacheable = cached == nullptr;
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  const int rc = sqlite3_prepare_v3(raw.handle, sql.data(), static_cast<int>(sql.size()),
                                    cacheable ? SQLITE_PREPARE_PERSISTENT : 0, &stmt, &tail);
  if (rc != SQLITE_OK) return std::unexpected(error_of(raw.handle));
  if (!stmt) return std::unexpected(Error{Error::kUsage, "empty SQL statement"});
  const std::string_view rest(tail, static_cast<std::size_t>(sql.data() + sql.size() - tail));
  if (!detail::only_blank(std::string(rest).c_str())) {
    sqlite3_finalize(stmt);
    return std::unexpected(Error{Error::kUsage, "SQL text holds more than one statement"});
  }
  if (!cacheable) return Statement(&raw, nullptr, stmt);
  if (raw.cache.size() >= raw.cache_capacity) {
    // The least recently used statement makes room, so a full cache keeps the statements that run
    // often (start-up's migration statements fill it once and are never used again).
    auto unused = raw.cache.end();
    for (auto entry = raw.cache.begin(); entry != raw.cache.end(); ++entry) {
      if (entry->second->in_use) continue;
      if (unused == raw.cache.end() || entry->second->last_used < unused->second->last_used) unused = entry;
    }
    if (unused == raw.cache.end()) return Statement(&raw, nullptr, stmt);
    raw.by_address.forget(unused->second.get());
    sqlite3_finalize(unused->second->stmt);
    raw.cache.erase(unused);
  }
  auto made = std::make_unique<detail::CachedStatement>();
  made->stmt = stmt;
  made->in_use = true;
  made->last_used = ++raw.statement_uses;
  auto* entry = made.get();
  auto placed = raw.cache.emplace(std::string(sql), std::move(made)).first;
  entry->sql = placed->first;
  raw.by_address.remember(sql, entry);
  return Statement(&raw, entry, stmt);
}

Result<void> Connection::execute_batch(std::string_view sql) {
  const std::string text(sql);
  char* message = nullptr;
  const int rc = sqlite3_exec(raw().handle, text.c_str(), nullptr, nullptr, &message);
  detail::note_statement_end(raw());
  if (rc != SQLITE_OK) {
    Error failure{sqlite3_extended_errcode(raw().handle),
                  message ? message : sqlite3_errmsg(raw().handle)};
    sqlite3_free(message);
    return std::unexpected(std::move(failure));
  }
  return {};
}

void Connection::release_write_turn() {
  detail::release(raw());
}

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(raw().handle); }

bool Connection::in_transaction() const { return !sqlite3_get_autocommit(raw().handle); }

sqlite3* Connection::native() const { return raw().handle; }

// ---- Transaction ----

Transaction::Transaction(Connection* borrowed, std::optional<Connection> owned)
    : owned_(std::move(owned)), conn_(owned_ ? &*owned_ : borrowed) {}

Transaction::Transaction(Transaction&& other) noexcept
    : owned_(std::move(other.owned_)),
      conn_(owned_ ? &*owned_ : other.conn_),
      open_(std::exchange(other.open_, false)) {
  other.conn_ = nullptr;
}

Transaction::~Transaction() {
  if (open_) (void)rollback();
}

Result<void> Transaction::commit() {
  if (!open_) return std::unexpected(Error{Error::kUsage, "transaction is no longer open"});
  if (auto done = conn_->execute("COMMIT"); !done) return std::unexpected(std::move(done.error()));
  open_ = false;
  conn_->release_write_turn();
  return {};
}

Result<void> Transaction::rollback() {
  if (!open_) return {};
  open_ = false;
  Result<void> result;
  if (conn_->in_transaction()) {
    if (auto done = conn_->execute("ROLLBACK"); !done) result = std::unexpected(std::move(done.error()));
  }
  conn_->release_write_turn();
  return result;
}

ReadSnapshot::ReadSnapshot(Connection& conn) {
  if (conn.in_transaction()) return;
  // Without the snapshot the reads still run, each in its own.
  if (conn.execute("BEGIN")) conn_ = &conn;
}

ReadSnapshot::~ReadSnapshot() {
  if (conn_ && conn_->in_transaction()) (void)conn_->execute("COMMIT");
}

Result<Transaction> begin_immediate(Connection& conn) {
  if (conn.in_transaction()) {
    return std::unexpected(
        Error{SQLITE_ERROR, "cannot start a transaction within a transaction"});
  }
  if (conn.raw().reads_only) return std::unexpected(detail::write_refused());
  auto& turn = conn.pool().write_turn_;
  if (!turn.try_take_for(conn.pool().options().busy_timeout)) {
    return std::unexpected(Error{SQLITE_BUSY, "database is locked"});
  }
  conn.raw().write_turn = &turn;
  if (auto begun = conn.execute("BEGIN IMMEDIATE"); !begun) {
    conn.release_write_turn();
    return std::unexpected(std::move(begun.error()));
  }
  return Transaction(&conn, std::nullopt);
}

Result<Transaction> begin_immediate(Pool& pool) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(std::move(conn.error()));
  auto tx = begin_immediate(*conn);
  if (!tx) return std::unexpected(std::move(tx.error()));
  tx->open_ = false;
  return Transaction(nullptr, std::move(*conn));
}

// ---- Pool ----

struct Pool::Waiter {
  std::condition_variable ready;
  std::unique_ptr<detail::RawConnection> conn;  // handed over directly
  bool served = false;                          // conn, or room to open one, is ours
};

namespace {

// SQLite's own mutexes as the library makes them, for the spinning entry below.
sqlite3_mutex_methods library_mutexes{};

// Takes a mutex of SQLite's after trying it for a moment first. The ones that connections of
// different threads meet at (above all the one over the shared-memory index of the log, taken
// twice by every read transaction) are held for a few instructions or one fcntl call; going to
// sleep in the kernel at once, as the library's do, made each meeting two futex calls and a wake-up.
void spin_then_enter(sqlite3_mutex* mutex) {
  for (int attempt = 0; attempt < 64; ++attempt) {
    if (library_mutexes.xMutexTry(mutex) == SQLITE_OK) return;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  library_mutexes.xMutexEnter(mutex);
}

// SQLite counts every allocation under one process-wide lock unless told not to; nothing here reads
// those counts, and with many connections querying at once the lock is what they wait for.
void configure_sqlite_once() {
  static const bool configured = [] {
    // Every setting is refused while the library runs, reading its mutexes included, and those are
    // known only once it has started (a shut-down keeps them). So the count goes off first, which
    // also tells that the library is not running yet, and so that no connection is open; then it
    // starts and shuts down again, is read, and is given the spinning entry.
    if (sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK && sqlite3_initialize() == SQLITE_OK &&
        sqlite3_shutdown() == SQLITE_OK && sqlite3_config(SQLITE_CONFIG_GETMUTEX, &library_mutexes) == SQLITE_OK) {
      if (library_mutexes.xMutexTry != nullptr) {
        sqlite3_mutex_methods spinning = library_mutexes;
        spinning.xMutexEnter = &spin_then_enter;
        sqlite3_config(SQLITE_CONFIG_MUTEX, &spinning);
      }
    }
    return true;
  }();
  (void)configured;
}

}  // namespace

Pool::Pool(PrivateTag, Options options) : options_(std::move(options)) {
  configure_sqlite_once();
  if (!options_.memory && !options_.read_only) {
    checkpointer_ = std::make_unique<detail::Checkpointer>(options_.path, write_turn_);
  }
}

std::shared_ptr<Pool> Pool::create(Options options) {
  return std::make_shared<Pool>(PrivateTag{}, std::move(options));
}

Pool::~Pool() = default;

std::uint64_t Pool::checkpoints() const { return checkpointer_ ? checkpointer_->runs() : 0; }

std::size_t Pool::open_connections() const {
  std::lock_guard lock(mutex_);
  return open_count_;
}

std::size_t Pool::idle_connections() const {
  std::lock_guard lock(mutex_);
  return idle_.size();
}

std::size_t Pool::waiting_acquirers() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

Result<std::unique_ptr<detail::RawConnection>> Pool::open_raw() {
  auto raw = std::make_unique<detail::RawConnection>();
  int flags = SQLITE_OPEN_NOMUTEX;
  flags |= options_.read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
  if (options_.create_if_missing && !options_.read_only) flags |= SQLITE_OPEN_CREATE;
  if (options_.memory) flags |= SQLITE_OPEN_MEMORY;
  if (options_.shared_cache) flags |= SQLITE_OPEN_SHAREDCACHE;
  if (sqlite3_open_v2(options_.path.c_str(), &raw->handle, flags, nullptr) != SQLITE_OK) {
    Error failure = raw->handle ? error_of(raw->handle)
                                : Error{SQLITE_NOMEM, "out of memory opening the database"};
    return std::unexpected(std::move(failure));
  }
  sqlite3_extended_result_codes(raw->handle, 1);
  raw->busy_timeout = options_.busy_timeout;
  sqlite3_busy_handler(raw->handle, detail::busy_handler, raw.get());
  sqlite3_wal_hook(raw->handle, detail::wal_hook, raw.get());
  raw->watch = &watch_;
  sqlite3_update_hook(raw->handle, detail::update_hook, raw.get());
  sqlite3_set_authorizer(raw->handle, detail::authorizer, raw.get());
  raw->checkpointer = checkpointer_.get();
  raw->cache_capacity = options_.statement_cache_capacity;
  const auto now = machine_time();
  raw->created_at = now;
  raw->idle_since = now;
  // FULL: a commit is on disk, log included, before it returns, so an acknowledged write survives a
  // power loss. A log that was reset is cut back to 16 MiB.
  const std::string setup = std::string(options_.foreign_keys ? "PRAGMA foreign_keys = ON;" : "PRAGMA foreign_keys = OFF;") +
                            "PRAGMA synchronous = FULL; PRAGMA journal_size_limit = 16777216;";
  if (sqlite3_exec(raw->handle, setup.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    return std::unexpected(error_of(raw->handle));
  }
  return raw;
}

void Pool::watch_tables(std::initializer_list<std::string_view> tables) {
  for (const auto table : tables) watch_.add(table);
}

void Pool::close_expired_connections() {
  const auto now = machine_time();
  std::vector<std::unique_ptr<detail::RawConnection>> expired;
  {
    std::lock_guard lock(mutex_);
    auto keep = std::stable_partition(idle_.begin(), idle_.end(), [&](const auto& raw) {
      return now - raw->idle_since < options_.idle_timeout && now - raw->created_at < options_.max_lifetime;
    });
    for (auto it = keep; it != idle_.end(); ++it) expired.push_back(std::move(*it));
    idle_.erase(keep, idle_.end());
    open_count_ -= expired.size();
  }
}

void Pool::give_back(std::unique_ptr<detail::RawConnection> raw) {
  const auto now = machine_time();
  if (now - raw->created_at >= options_.max_lifetime) {
    raw.reset();  // closed outside the lock; its capacity goes to a waiter or back to the pool
    release_capacity();
    return;
  }
  std::lock_guard lock(mutex_);
  if (!waiters_.empty()) {
    Waiter* next = waiters_.front();
    waiters_.pop_front();
    next->conn = std::move(raw);
    next->served = true;
    next->ready.notify_one();
    return;
  }
  raw->idle_since = now;
  // The batches' connection goes where acquire() looks last, so that the next batch finds it idle
  // (a request's shared scope asks for it only while no batch is being committed).
  if (raw.get() == batch_connection_.load(std::memory_order_relaxed)) {
    idle_.insert(idle_.begin(), std::move(raw));
  } else {
    idle_.push_back(std::move(raw));
  }
}

Result<Connection> Pool::acquire() {
  if (detail::Lease* lease = detail::current_lease; lease && lease->pool.get() == this) {
    if (!lease->raw) {
      auto raw = take_raw(connection_for_reads());
      if (!raw) return std::unexpected(std::move(raw.error()));
      lease->raw = std::move(*raw);
    }
    return Connection(lease);
  }
  auto raw = take_raw();
  if (!raw) return std::unexpected(std::move(raw.error()));
  return Connection(shared_from_this(), std::move(*raw));
}

const detail::RawConnection* Pool::connection_for_reads() const {
  if (batch_running_.load(std::memory_order_relaxed)) return nullptr;
  return batch_connection_.load(std::memory_order_relaxed);
}

Result<std::unique_ptr<detail::RawConnection>> Pool::take_raw(const detail::RawConnection* preferred) {
  std::unique_ptr<detail::RawConnection> raw;
  {
    std::unique_lock lock(mutex_);
    if (waiters_.empty() && !idle_.empty()) {
      auto chosen = std::ranges::find_if(idle_, [&](const auto& idle) { return idle.get() == preferred; });
      if (chosen == idle_.end()) chosen = std::prev(idle_.end());
      raw = std::move(*chosen);
      idle_.erase(chosen);
    } else if (waiters_.empty() && open_count_ < options_.max_connections) {
      ++open_count_;
    } else {
      Waiter waiter;
      waiters_.push_back(&waiter);
      if (!waiter.ready.wait_for(lock, options_.acquire_timeout, [&] { return waiter.served; })) {
        waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &waiter));
        return std::unexpected(
            Error{Error::kPoolTimeout, "pool timed out while waiting for an open connection"});
      }
      raw = std::move(waiter.conn);
    }
  }

  // From here this call holds one unit of the pool's capacity: a connection, or room to open one.
  // The test before hand-out reads the connection's state and runs no statement: one still inside a
  // transaction (its rollback failed) is replaced.
  if (raw && !sqlite3_get_autocommit(raw->handle)) raw.reset();
  if (!raw) {
    auto opened = open_raw();
    if (!opened) {
      release_capacity();
      return std::unexpected(std::move(opened.error()));
    }
    raw = std::move(*opened);
  }
  return raw;
}

std::unique_ptr<detail::RawConnection> Pool::take_idle() {
  std::unique_ptr<detail::RawConnection> raw;
  {
    std::lock_guard lock(mutex_);
    if (!waiters_.empty()) return nullptr;
    if (idle_.empty()) {
      if (open_count_ < options_.max_connections) spare_wanted_.store(true, std::memory_order_relaxed);
      return nullptr;
    }
    raw = std::move(idle_.back());
    idle_.pop_back();
  }
  if (sqlite3_get_autocommit(raw->handle)) return raw;
  raw.reset();  // left inside a transaction: closed, and its capacity goes on
  release_capacity();
  return nullptr;
}

void Pool::open_spare_if_wanted() {
  if (!spare_wanted_.load(std::memory_order_relaxed) || !spare_wanted_.exchange(false, std::memory_order_relaxed)) {
    return;
  }
  {
    std::lock_guard lock(mutex_);
    if (!waiters_.empty() || open_count_ >= options_.max_connections) return;
    ++open_count_;
  }
  auto opened = open_raw();
  if (!opened) {
    release_capacity();
    return;
  }
  give_back(std::move(*opened));
}

void Pool::give_back_shared(std::unique_ptr<detail::RawConnection> raw) {
  if (!sqlite3_get_autocommit(raw->handle)) sqlite3_exec(raw->handle, "ROLLBACK", nullptr, nullptr, nullptr);
  raw->reads_only = false;
  detail::release(*raw);
  give_back(std::move(raw));
}

void Pool::give_back_unused_shared() {
  detail::Lease* lease = detail::current_lease;
  if (!lease || lease->pool.get() != this || !lease->raw || lease->borrowed > 0) return;
  if (lease->without_waiting) return;  // taking one again could wait
  if (!sqlite3_get_autocommit(lease->raw->handle)) return;
  give_back_shared(std::move(lease->raw));
}

void SharedConnection::give_back_while_unused() {
  if (detail::Lease* lease = detail::current_lease) lease->pool->give_back_unused_shared();
}

// ---- SharedConnection ----

SharedConnection::SharedConnection(Pool& pool) : outer_(detail::current_lease) {
  if (outer_ && outer_->pool.get() == &pool) return;
  pool.open_spare_if_wanted();
  lease_ = new detail::Lease;
  lease_->pool = pool.shared_from_this();
  detail::current_lease = lease_;
}

SharedConnection::SharedConnection(Pool& pool, WithoutWaiting) : outer_(detail::current_lease), ready_(false) {
  if (outer_ && outer_->pool.get() == &pool) {
    ready_ = outer_->without_waiting || outer_->raw != nullptr;
    return;
  }
  auto raw = pool.take_idle();
  if (!raw) return;
  raw->reads_only = true;
  lease_ = new detail::Lease;
  lease_->pool = pool.shared_from_this();
  lease_->raw = std::move(raw);
  lease_->without_waiting = true;
  detail::current_lease = lease_;
  ready_ = true;
}

SharedConnection::~SharedConnection() {
  if (!lease_) return;
  detail::current_lease = outer_;
  lease_->scope_open = false;
  if (lease_->borrowed > 0) return;  // the last borrowed handle gives the connection back
  if (lease_->raw) lease_->pool->give_back_shared(std::move(lease_->raw));
  delete lease_;
}

void Pool::release_capacity() {
  std::lock_guard lock(mutex_);
  if (!waiters_.empty()) {
    Waiter* next = waiters_.front();
    waiters_.pop_front();
    next->served = true;
    next->ready.notify_one();
    return;
  }
  --open_count_;
}

// ---- Group commit ----

Pool::BatchState Pool::batch_state() const {
  std::lock_guard lock(batch_mutex_);
  return {batches_, batch_running_, batch_queue_.size()};
}

namespace {
// Batches one committer commits in a row while callers keep queueing. Handing the next batch to a
// waiting thread costs its wake-up, on a core gone idle about a quarter of a commit, during which
// the disk waits; the committer's own caller is answered at most this many batches later.
constexpr int kBatchesInARow = 8;
}  // namespace

Result<void> Pool::run_batched(BatchMember& member) {
  if (detail::Lease* lease = detail::current_lease; lease && lease->pool.get() == this && lease->without_waiting) {
    return std::unexpected(detail::write_refused());
  }
  give_back_unused_shared();
  std::unique_lock lock(batch_mutex_);
  batch_queue_.push_back(&member);
  while (!member.done) {
    if (batch_running_) {
      member.ready.wait(lock);
      continue;
    }
    // No batch is being committed: this caller commits everything queued, its own work included,
    // and goes on with what queued meanwhile.
    batch_running_ = true;
    for (int in_a_row = 1;; ++in_a_row) {
      std::vector<BatchMember*> batch;
      batch.swap(batch_queue_);
      lock.unlock();
      commit_batch(batch);
      lock.lock();
      ++batches_;
      const bool goes_on = in_a_row < kBatchesInARow && !batch_queue_.empty();
      if (!goes_on) {
        // The next batch begins while this one's members are followed up and answered.
        batch_running_ = false;
        if (!batch_queue_.empty()) batch_queue_.front()->ready.notify_one();  // the next batch's committer
      }
      lock.unlock();
      run_after_commit(batch);
      lock.lock();
      // Woken under the lock: a member's wake-up lives on its caller's stack until it sees `done`.
      for (BatchMember* done : batch) {
        done->done = true;
        if (done != &member) done->ready.notify_one();
      }
      if (!goes_on) break;
    }
  }
  return std::move(member.outcome);
}

void Pool::run_after_commit(std::vector<BatchMember*>& batch) {
  for (BatchMember* member : batch) {
    if (!member->then || !member->outcome || member->failure) continue;
    try {
      member->then(member->work);
    } catch (...) {
      member->failure = std::current_exception();
    }
  }
}

void Pool::commit_batch(std::vector<BatchMember*>& batch) {
  // A failure of the transaction itself fails every member that had not failed on its own.
  auto fail_members = [](std::vector<BatchMember*>& members, const Error& error) {
    for (auto* member : members) {
      if (member->outcome) member->outcome = std::unexpected(error);
    }
  };
  // Its own connection, never the committing caller's shared one: that may still hold the caller's
  // open statements. The one the last batch used when it is idle: its page cache stays valid from
  // one batch to the next as long as no other connection writes, where any other connection would
  // read the pages of every index the insert touches again.
  auto raw = take_raw(batch_connection_.load(std::memory_order_relaxed));
  if (!raw) return fail_members(batch, raw.error());
  batch_connection_.store(raw->get(), std::memory_order_relaxed);
  Connection owned(shared_from_this(), std::move(*raw));
  Connection* conn = &owned;
  auto tx = begin_immediate(*conn);
  if (!tx) return fail_members(batch, tx.error());
  // A lone member needs no savepoint: when its work fails, the transaction holds nothing else and
  // goes back whole (a savepoint costs its member a copy of every page it writes).
  const bool alone = batch.size() == 1;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    BatchMember& member = *batch[i];
    if (!alone) {
      if (auto saved = conn->execute("SAVEPOINT batch_member"); !saved) return fail_members(batch, saved.error());
    }
    try {
      member.outcome = member.run(member.work, *conn);
    } catch (...) {
      member.failure = std::current_exception();
      member.outcome = std::unexpected(Error{Error::kUsage, "the batched write threw"});
    }
    if (!conn->in_transaction()) {
      // SQLite itself ended the transaction (a rollback on error): the writes before it went too.
      return fail_members(batch, member.outcome ? Error{SQLITE_ABORT, "the write transaction was rolled back"}
                                                : member.outcome.error());
    }
    if (alone) {
      if (!member.outcome) return;  // `tx` rolls back
      continue;
    }
    Result<std::int64_t> ended = member.outcome ? conn->execute("RELEASE batch_member")
                                                : conn->execute("ROLLBACK TO batch_member");
    if (ended && !member.outcome) ended = conn->execute("RELEASE batch_member");
    if (!ended) return fail_members(batch, ended.error());
  }
  if (auto committed = tx->commit(); !committed) fail_members(batch, committed.error());
}

Result<void> Pool::execute_batch(std::string_view sql) {
  auto conn = acquire();
  if (!conn) return std::unexpected(std::move(conn.error()));
  return conn->execute_batch(sql);
}

}  // namespace tovik::db
