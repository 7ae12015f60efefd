#pragma once

#include <optional>
#include <string_view>

#include "server/db/pool.hpp"
#include "shared/model/users.hpp"

namespace tovik::auth {

// The caller's own account record, or nullopt when the row does not exist.
db::Result<std::optional<model::User>> find_user(db::Pool& pool, std::string_view user_id);

// The record together with the user's current token version, for minting a token beside it.
struct UserWithTokenVersion {
  model::User user;
  std::int64_t token_version = 0;
};
db::Result<std::optional<UserWithTokenVersion>> find_user_with_token_version(db::Connection& conn,
                                                                              std::string_view user_id);
db::Result<std::optional<UserWithTokenVersion>> find_user_with_token_version(db::Pool& pool,
                                                                              std::string_view user_id);

// The record from the nine `users` columns id, username, display_name, avatar, header, status_text,
// email, email_verified, created_at, read from column `first` on.
model::User user_from_columns(const db::Statement& row, int first = 0);

inline constexpr std::string_view user_columns =
    "id, username, display_name, avatar, header, status_text, email, email_verified, created_at";

}  // namespace tovik::auth
