/*
 * Answers reads of a user's token version and account record from a partitioned map in memory, and
 * asks the database on a miss. A miss notes the part's forget count, queries without holding the
 * lock, and lets remember() keep the answer only if that count still stands. UserChange is the
 * writing side: it calls forget(), which drops the entry and raises the count, so the drop has to
 * come after the commit. The free functions choose between this memory and a plain query.
 */
#include "server/auth/remembered_users.hpp"

#include <algorithm>

#include "server/auth/user_record.hpp"

namespace tovik::auth {
namespace {

// What an entry takes besides its texts: the map's node, the entry and the key's string.
constexpr std::size_t entry_overhead = 160;

// An estimate from text lengths, not capacities. A 36-byte id with no record counts as 160 + 36 =
// 196 bytes.
std::size_t bytes_of(std::string_view user_id, const std::optional<model::User>& record) {
  std::size_t bytes = entry_overhead + user_id.size();
  if (!record) return bytes;
  const auto text = [](const std::optional<std::string>& value) { return value ? value->size() : 0; };
  return bytes + sizeof(model::User) + record->id.size() + record->username.size() + record->display_name.size() +
         text(record->avatar) + text(record->header) + text(record->status_text) + text(record->email);
}

}  // namespace

// The default 64 MiB gives each of the 32 parts 2 MiB. A budget under 32 bytes would divide to 0
// and is raised to 1; such a part still holds one entry, since remember() inserts after clearing
// whatever the size.
RememberedUsers::RememberedUsers(std::size_t budget_bytes)
    : part_budget_(std::max<std::size_t>(1, budget_bytes / part_count)) {}

db::Result<std::optional<std::int64_t>> RememberedUsers::token_version(db::Pool& pool, std::string_view user_id) {
  Part& part = part_for(user_id);
  std::uint64_t forgets_seen = 0;
  {
    std::shared_lock lock(part.mutex);
    if (auto found = part.entries.find(user_id); found != part.entries.end()) return found->second.token_version;
    // Read under the same lock as the miss and before the query; a count taken after the query
    // would hide a forget that fell in between.
    forgets_seen = part.forgets;
  }
  auto version = pool.query_optional<std::int64_t>("SELECT token_version FROM users WHERE id = ?", user_id);
  if (!version || !*version) return version;
  remember(part, user_id, forgets_seen, Entry{.token_version = **version, .record = std::nullopt, .bytes = 0});
  return version;
}

db::Result<std::optional<model::User>> RememberedUsers::record(db::Pool& pool, std::string_view user_id) {
  Part& part = part_for(user_id);
  std::uint64_t forgets_seen = 0;
  {
    std::shared_lock lock(part.mutex);
    // An entry left by token_version() has no record and counts as a miss here.
    if (auto found = part.entries.find(user_id); found != part.entries.end() && found->second.record) {
      return found->second.record;
    }
    forgets_seen = part.forgets;
  }
  auto read = find_user_with_token_version(pool, user_id);
  if (!read) return std::unexpected(std::move(read.error()));
  if (!*read) return std::optional<model::User>{};
  // Copied before the next statement moves the original into the entry.
  std::optional<model::User> record = (*read)->user;
  remember(part, user_id, forgets_seen,
           Entry{.token_version = (*read)->token_version, .record = std::move((*read)->user), .bytes = 0});
  return record;
}

void RememberedUsers::remember(Part& part, std::string_view user_id, std::uint64_t forgets_seen, Entry entry) {
  entry.bytes = bytes_of(user_id, entry.record);
  std::lock_guard lock(part.mutex);
  // A change forgotten meanwhile may have been committed after this read: its answer is not kept.
  if (part.forgets != forgets_seen) return;
  if (auto found = part.entries.find(user_id); found != part.entries.end()) {
    if (found->second.record || !entry.record) return;  // what is there is as recent, and as full
    // Only a bare version giving way to a full record gets here. The old entry must go first,
    // because emplace() below leaves an existing key untouched.
    part.bytes -= found->second.bytes;
    part.entries.erase(found);
  }
  // Clearing costs the part's other users one new read each, nothing more.
  if (part.bytes + entry.bytes > part_budget_) {
    part.entries.clear();
    part.bytes = 0;
  }
  part.bytes += entry.bytes;
  part.entries.emplace(std::string(user_id), std::move(entry));
}

void RememberedUsers::forget(std::string_view user_id) {
  Part& part = part_for(user_id);
  std::lock_guard lock(part.mutex);
  if (auto found = part.entries.find(user_id); found != part.entries.end()) {
    part.bytes -= found->second.bytes;
    part.entries.erase(found);
  }
  // Raised even when no entry was found, because a read under way may be about to store the old
  // row. The count belongs to the part, so reads of its other users in progress are not kept
  // either.
  ++part.forgets;
}

std::size_t RememberedUsers::size() const {
  std::size_t total = 0;
  for (const Part& part : parts_) {
    // Parts are locked one after another, so the total is no single moment's count while others
    // write.
    std::shared_lock lock(part.mutex);
    total += part.entries.size();
  }
  return total;
}

db::Result<std::optional<std::int64_t>> stored_token_version(const AppState& state, std::string_view user_id) {
  if (state.remembered_users) return state.remembered_users->token_version(*state.db, user_id);
  return state.db->query_optional<std::int64_t>("SELECT token_version FROM users WHERE id = ?", user_id);
}

db::Result<std::optional<model::User>> stored_user(const AppState& state, std::string_view user_id) {
  if (state.remembered_users) return state.remembered_users->record(*state.db, user_id);
  return find_user(*state.db, user_id);
}

UserChange::UserChange(const AppState& state, std::string_view user_id)
    : users_(state.remembered_users), user_id_(user_id) {}

// Covers changes made inside a transaction, where set() does not forget. Forgetting before the
// commit would let another request read the old row and remember it under the new count.
UserChange::~UserChange() { forget(); }

void UserChange::forget() {
  if (users_) users_->forget(user_id_);
}

std::string UserChange::update_sql(std::string_view assignments) {
  return std::string("UPDATE users SET ").append(assignments).append(" WHERE id = ?");
}

// An empty also_set gives the raise alone; "password_hash = ?" gives "password_hash = ?,
// token_version = token_version + 1".
std::string TokenRevocation::raise_assignments(std::string_view also_set) {
  std::string assignments(also_set);
  if (!assignments.empty()) assignments.append(", ");
  return assignments.append("token_version = token_version + 1");
}

}  // namespace tovik::auth
