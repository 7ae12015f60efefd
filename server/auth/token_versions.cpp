/*
 * Keeps users' token versions in a partitioned map, filled from the database on a miss. A miss
 * queries without the lock and stores its answer only if the part's forget count has not moved.
 * TokenRevocation raises the stored version and calls forget() so that the next check reads it
 * anew.
 */
#include "server/auth/token_versions.hpp"

#include <algorithm>

namespace tovik::auth {

// The default 1,000,000 gives 31,250 entries a part; a capacity under 32 is raised to one each.
TokenVersions::TokenVersions(std::size_t capacity)
    : part_capacity_(std::max<std::size_t>(1, capacity / part_count)) {}

db::Result<std::optional<std::int64_t>> TokenVersions::stored(db::Pool& pool, std::string_view user_id) {
  Part& part = part_for(user_id);
  std::uint64_t forgets_seen = 0;
  {
    std::shared_lock lock(part.mutex);
    if (auto found = part.versions.find(user_id); found != part.versions.end()) return found->second;
    forgets_seen = part.forgets;
  }
  auto version = pool.query_optional<std::int64_t>("SELECT token_version FROM users WHERE id = ?", user_id);
  // A database error and an absent user both return here, so the next call asks again.
  if (!version || !*version) return version;
  std::lock_guard lock(part.mutex);
  // A raise forgotten meanwhile may have been committed after this read: its answer is not kept.
  if (part.forgets == forgets_seen) {
    if (part.versions.size() >= part_capacity_) part.versions.clear();
    // Two requests may miss together and both arrive here; the second simply overwrites the first.
    part.versions.insert_or_assign(std::string(user_id), **version);
  }
  return version;
}

void TokenVersions::forget(std::string_view user_id) {
  Part& part = part_for(user_id);
  std::lock_guard lock(part.mutex);
  if (auto found = part.versions.find(user_id); found != part.versions.end()) part.versions.erase(found);
  ++part.forgets;
}

std::size_t TokenVersions::size() const {
  std::size_t total = 0;
  for (const Part& part : parts_) {
    std::shared_lock lock(part.mutex);
    total += part.versions.size();
  }
  return total;
}

TokenRevocation::TokenRevocation(const AppState& state, std::string_view user_id)
    : versions_(state.token_versions), user_id_(user_id) {}

// This is the forget that follows the commit when the raise ran in a transaction.
TokenRevocation::~TokenRevocation() { forget(); }

void TokenRevocation::forget() {
  if (versions_) versions_->forget(user_id_);
}

std::string TokenRevocation::raise_sql(std::string_view also_set) {
  std::string sql = "UPDATE users SET ";
  if (!also_set.empty()) sql.append(also_set).append(", ");
  return sql.append("token_version = token_version + 1 WHERE id = ?");
}

}  // namespace tovik::auth
