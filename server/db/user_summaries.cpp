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

}  // namespace tovik::db
