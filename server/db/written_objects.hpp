#pragma once

// The keys this deployment wrote to its bucket, in the table written_objects: Storage notes each
// key before it puts the object and forgets it once the object is deleted, and the orphan sweep
// (db::remove_orphaned_objects) judges these keys and no others.
//
//   auto written = std::make_shared<db::WrittenObjects>(pool, clock);
//   auto storage = Storage::from_env(clock, written);
//
// Noting a key again (an icon written over in place) moves its time to the new write, so the
// sweep's grace counts from the last write.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "server/base/clock.hpp"
#include "server/base/storage.hpp"
#include "server/db/pool.hpp"
#include "shared/time.hpp"

namespace tovik::db {

class WrittenObjects final : public WrittenKeys {
 public:
  WrittenObjects(std::shared_ptr<Pool> pool, Clock clock) : pool_(std::move(pool)), clock_(std::move(clock)) {}

  std::expected<void, std::string> note(std::string_view key) override;
  std::expected<void, std::string> forget(std::string_view key) override;

 private:
  std::shared_ptr<Pool> pool_;
  Clock clock_;
};

// Up to `limit` keys written before `cutoff`, in key order after `after` ("" for the first).
Result<std::vector<std::string>> written_keys_before(Pool& pool, Timestamp cutoff, std::string_view after,
                                                     std::size_t limit);

}  // namespace tovik::db
