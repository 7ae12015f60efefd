#include "server/db/user_summaries.hpp"

#include <algorithm>
#include <string_view>
#include <vector>

#include "server/db/rows.hpp"

namespace tovik::db {

model::UserSummary user_summary_from_row(const Statement& row, int first) {
  model::UserSummary summary;
  summary.id = row.get<std::string>(first);
  summary.username = row.get<std::string>(first + 1);
  summary.display_name = row.get<std::string>(first + 2);
  summary.avatar = row.get<std::optional<std::string>>(first + 3);
  summary.created_at = parse_dt(row.get<std::string>(first + 4));
  return summary;
}

Result<std::optional<model::UserSummary>> load_user_summary(Connection& conn, std::string_view user_id) {
  auto stmt = conn.query("SELECT id, username, display_name, avatar, created_at FROM users WHERE id = ?", user_id);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  auto more = stmt->step();
  if (!more) return std::unexpected(std::move(more.error()));
  if (!*more) return std::optional<model::UserSummary>{};
  return std::optional<model::UserSummary>{user_summary_from_row(*stmt, 0)};
}

Result<std::optional<model::UserSummary>> load_user_summary(Pool& pool, std::string_view user_id) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(std::move(conn.error()));
  return load_user_summary(*conn, user_id);
}

namespace {

// One ascending run of ids per shared server, straight from the covering (server_id, user_id)
// index. The runs are merged here: a UNION would have SQLite build a temporary b-tree of every id,
// which at 10,000 members cost more than reading them.
constexpr std::string_view server_mates_sql =
    "SELECT m2.user_id FROM memberships m1\n"
    "JOIN memberships m2 ON m1.server_id = m2.server_id\n"
    "WHERE m1.user_id = ? AND m2.user_id != ?";

// Few rows: the UNION's own ordering is cheap here.
constexpr std::string_view conversation_partners_sql =
    "SELECT CASE WHEN d.user1_id = ? THEN d.user2_id ELSE d.user1_id END\n"
    "FROM dm_channels d\n"
    "WHERE (d.user1_id = ? OR d.user2_id = ?) AND d.status = 'accepted'\n"
    "UNION\n"
    "SELECT CASE WHEN f.user_id = ? THEN f.friend_id ELSE f.user_id END\n"
    "FROM friendships f\n"
    "WHERE (f.user_id = ? OR f.friend_id = ?) AND f.status = 'accepted'";

// Sorts `ids` and drops repeats, merging the ascending runs they arrive in pairwise, so ids that
// come in a few runs are never sorted afresh. Any order is handled.
void sort_and_drop_repeats(std::vector<std::string_view>& ids) {
  std::vector<std::size_t> bounds{0};
  for (std::size_t i = 1; i < ids.size(); ++i) {
    if (ids[i] < ids[i - 1]) bounds.push_back(i);
  }
  bounds.push_back(ids.size());
  while (bounds.size() > 2) {
    std::vector<std::size_t> merged{0};
    for (std::size_t run = 0; run + 2 < bounds.size(); run += 2) {
      std::inplace_merge(ids.begin() + static_cast<std::ptrdiff_t>(bounds[run]),
                         ids.begin() + static_cast<std::ptrdiff_t>(bounds[run + 1]),
                         ids.begin() + static_cast<std::ptrdiff_t>(bounds[run + 2]));
      merged.push_back(bounds[run + 2]);
    }
    if (merged.back() != ids.size()) merged.push_back(ids.size());
    bounds = std::move(merged);
  }
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
}

// Appends the first column of every row to `ids`, without a string per row.
template <class... Args>
Result<void> append_ids(Connection& conn, IdList& ids, std::string_view sql, const Args&... args) {
  Result<Statement> stmt = conn.query(sql, args...);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  while (true) {
    auto more = stmt->step();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return {};
    ids.push_back(stmt->column_text_view(0));
  }
}

IdList sorted_without_repeats(const IdList& ids) {
  std::vector<std::string_view> order(ids.begin(), ids.end());
  sort_and_drop_repeats(order);
  return IdList(order);
}

}  // namespace

Result<IdList> load_co_members(Pool& pool, std::string_view user_id) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(std::move(conn.error()));
  IdList found;
  if (auto read = append_ids(*conn, found, server_mates_sql, user_id, user_id); !read) {
    return std::unexpected(std::move(read.error()));
  }
  if (auto read = append_ids(*conn, found, conversation_partners_sql, user_id, user_id, user_id, user_id, user_id,
                             user_id);
      !read) {
    return std::unexpected(std::move(read.error()));
  }
  return sorted_without_repeats(found);
}

}  // namespace tovik::db
