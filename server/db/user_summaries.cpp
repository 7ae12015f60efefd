#include "server/db/user_summaries.hpp"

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

// UNION already leaves each id once, in id order; the server mates come from the covering
// (server_id, user_id) index without a table read.
constexpr std::string_view co_members_sql =
    "SELECT m2.user_id FROM memberships m1\n"
    "JOIN memberships m2 ON m1.server_id = m2.server_id\n"
    "WHERE m1.user_id = ? AND m2.user_id != ?\n"
    "UNION\n"
    "SELECT CASE WHEN d.user1_id = ? THEN d.user2_id ELSE d.user1_id END\n"
    "FROM dm_channels d\n"
    "WHERE (d.user1_id = ? OR d.user2_id = ?) AND d.status = 'accepted'\n"
    "UNION\n"
    "SELECT CASE WHEN f.user_id = ? THEN f.friend_id ELSE f.user_id END\n"
    "FROM friendships f\n"
    "WHERE (f.user_id = ? OR f.friend_id = ?) AND f.status = 'accepted'";


}  // namespace

Result<std::vector<std::string>> load_co_members(Pool& pool, std::string_view user_id) {
  return pool.query_all<std::string>(co_members_sql, user_id, user_id, user_id, user_id, user_id, user_id,
                                     user_id, user_id);
}

}  // namespace tovik::db
