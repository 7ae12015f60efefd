#pragma once

// The short public record of an account (UserSummary): one column list and one row reader, for
// friend lists and requests, direct conversations and calls.
//
//   auto summary = db::load_user_summary(conn, user_id);        // nothing when there is no account
//   // In a query of your own, the five columns in this order, read from column `first` on:
//   //   "SELECT u.id, u.username, u.display_name, u.avatar, u.created_at, ... FROM users u ..."
//   model::UserSummary user = db::user_summary_from_row(stmt, 0);

#include <optional>
#include <string_view>

#include "server/base/id_list.hpp"
#include "server/db/pool.hpp"
#include "shared/model/users.hpp"

namespace tovik::db {

// id, username, display_name, avatar, created_at (read with parse_dt).
model::UserSummary user_summary_from_row(const Statement& row, int first);

Result<std::optional<model::UserSummary>> load_user_summary(Connection& conn, std::string_view user_id);
Result<std::optional<model::UserSummary>> load_user_summary(Pool& pool, std::string_view user_id);

// Everybody who shares a server with the user, has an accepted direct conversation with him or is
// his accepted friend, without repetition, in id order: the audience of his presence,
// activities and status text.
Result<IdList> load_co_members(Pool& pool, std::string_view user_id);

}  // namespace tovik::db
