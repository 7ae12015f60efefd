/*
 * Keeps one row per object key with the time of its last write, and pages through the keys older
 * than a given instant.
 */
#include "server/db/written_objects.hpp"

#include <chrono>

namespace tovik::db {
namespace {

// Both the stored time and the cutoff pass through here, so the SQL compares whole milliseconds
// with whole milliseconds.
std::int64_t unix_millis(Timestamp instant) {
  return std::chrono::floor<std::chrono::milliseconds>(instant).time_since_epoch().count();
}

}  // namespace

std::expected<void, std::string> WrittenObjects::note(std::string_view key) {
  auto noted = pool_->execute(
      "INSERT INTO written_objects (key, written_at) VALUES (?1, ?2) "
      "ON CONFLICT (key) DO UPDATE SET written_at = excluded.written_at",
      key, unix_millis(clock_.wall()));
  if (!noted) return std::unexpected(std::move(noted.error().message));
  return {};
}

std::expected<void, std::string> WrittenObjects::forget(std::string_view key) {
  auto forgotten = pool_->execute("DELETE FROM written_objects WHERE key = ?", key);
  if (!forgotten) return std::unexpected(std::move(forgotten.error().message));
  return {};
}

// Pass the last key of one page as `after` to get the next. Because paging goes by key and not by
// offset, rows deleted between two pages do not make the next one skip keys. A key written exactly
// at `cutoff` is left out.
Result<std::vector<std::string>> written_keys_before(Pool& pool, Timestamp cutoff, std::string_view after,
                                                     std::size_t limit) {
  return pool.query_all<std::string>(
      "SELECT key FROM written_objects WHERE written_at < ?1 AND key > ?2 ORDER BY key LIMIT ?3", unix_millis(cutoff),
      after, static_cast<std::int64_t>(limit));
}

}  // namespace tovik::db
