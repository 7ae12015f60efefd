/*
 * Reads account rows into model::User, with or without the token version. The lookups build their
 * SELECT from the shared column list and hand the row to one mapping function, so the order of
 * that list and the column offsets here must change together. A missing row is a successful empty
 * result; the error side is kept for database failures.
 */
#include "server/auth/user_record.hpp"

#include <fmt/core.h>

#include "server/db/rows.hpp"

namespace tovik::auth {

model::User user_from_columns(const db::Statement& row, int first) {
  // Columns are found by position alone: with `first` at 0 the id is column 0 and created_at
  // column 8.
  return model::User{
      .id = row.get<std::string>(first),
      .username = row.get<std::string>(first + 1),
      .display_name = row.get<std::string>(first + 2),
      .avatar = row.get<std::optional<std::string>>(first + 3),
      .header = row.get<std::optional<std::string>>(first + 4),
      .status_text = row.get<std::optional<std::string>>(first + 5),
      .email = row.get<std::optional<std::string>>(first + 6),
      .email_verified = row.get<bool>(first + 7),
      .created_at = db::parse_dt(row.get<std::string>(first + 8)),
  };
}

db::Result<std::optional<model::User>> find_user(db::Pool& pool, std::string_view user_id) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(std::move(conn.error()));
  // The text is formatted once, on the first call, and reused; only the bound id differs between
  // calls.
  static const std::string sql = fmt::format("SELECT {} FROM users WHERE id = ?", user_columns);
  auto row = conn->query(sql, user_id);
  if (!row) return std::unexpected(std::move(row.error()));
  auto found = row->step();
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return std::optional<model::User>{};
  return std::optional<model::User>{user_from_columns(*row)};
}

db::Result<std::optional<UserWithTokenVersion>> find_user_with_token_version(db::Connection& conn,
                                                                              std::string_view user_id) {
  static const std::string sql = fmt::format("SELECT {}, token_version FROM users WHERE id = ?", user_columns);
  auto row = conn.query(sql, user_id);
  if (!row) return std::unexpected(std::move(row.error()));
  auto found = row->step();
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return std::optional<UserWithTokenVersion>{};
  // The shared list fills columns 0 to 8, which puts token_version at 9. A column added to the
  // list moves this index too.
  return std::optional<UserWithTokenVersion>{UserWithTokenVersion{user_from_columns(*row), row->get<std::int64_t>(9)}};
}

db::Result<std::optional<UserWithTokenVersion>> find_user_with_token_version(db::Pool& pool,
                                                                              std::string_view user_id) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(std::move(conn.error()));
  // The connection stays acquired until the other overload has read the row and returned.
  return find_user_with_token_version(*conn, user_id);
}

}  // namespace tovik::auth
