#pragma once

// Rows a unit test starts from, one line each, on the test's own pool:
//
//   seed::user(pool, "alice");                                    // username and display name "alice"
//   seed::user(pool, "bob", {.display_name = "Bob", .avatar = "data:image/png;base64,AA=="});
//   seed::server(pool, "s", "owner");                             // the row only: add the owner with member
//   seed::member(pool, "owner", "s");
//   seed::channel(pool, "general", "s");                          // a text channel at position 0
//   seed::channel(pool, "lobby", "s", {.type = "voice", .position = 2});
//
// Rows are dated day_one unless told otherwise. A failed insert fails the running test with the
// database's text and the statement.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "server/db/pool.hpp"

namespace tovik::seed {

inline constexpr std::string_view day_one = "2024-01-01T00:00:00+00:00";

namespace detail {
template <class... Args>
void insert(db::Pool& pool, std::string_view sql, const Args&... args) {
  auto done = pool.execute(sql, args...);
  if (!done) ADD_FAILURE() << sql << ": " << done.error().message;
}
}  // namespace detail

struct UserFields {
  std::string username{};      // empty: the id
  std::string display_name{};  // empty: the username
  std::optional<std::string> avatar{};
  std::string status = "online";
  std::string created_at = std::string(day_one);
};

inline void user(db::Pool& pool, const std::string& id, UserFields fields = {}) {
  const std::string username = fields.username.empty() ? id : fields.username;
  const std::string display_name = fields.display_name.empty() ? username : fields.display_name;
  detail::insert(pool,
                 "INSERT INTO users (id, username, password_hash, display_name, avatar, status, created_at) "
                 "VALUES (?, ?, 'x', ?, ?, ?, ?)",
                 id, username, display_name, fields.avatar, fields.status, fields.created_at);
}

struct ServerFields {
  std::string name = "Server";
  std::string created_at = std::string(day_one);
};

inline void server(db::Pool& pool, const std::string& id, const std::string& owner_id, ServerFields fields = {}) {
  detail::insert(pool, "INSERT INTO servers (id, name, owner_id, encryption_key, created_at) VALUES (?, ?, ?, '', ?)",
                 id, fields.name, owner_id, fields.created_at);
}

struct MemberFields {
  std::int64_t position = 0;
  std::string joined_at = std::string(day_one);
};

inline void member(db::Pool& pool, const std::string& user_id, const std::string& server_id,
                   MemberFields fields = {}) {
  detail::insert(pool, "INSERT INTO memberships (user_id, server_id, position, joined_at) VALUES (?, ?, ?, ?)",
                 user_id, server_id, fields.position, fields.joined_at);
}

struct ChannelFields {
  std::string name{};  // empty: the id
  std::string type = "text";
  std::int64_t position = 0;
  std::optional<std::string> category_id{};
  std::string created_at = std::string(day_one);
};

inline void channel(db::Pool& pool, const std::string& id, const std::string& server_id, ChannelFields fields = {}) {
  detail::insert(pool,
                 "INSERT INTO channels (id, server_id, name, created_at, channel_type, position, category_id) "
                 "VALUES (?, ?, ?, ?, ?, ?, ?)",
                 id, server_id, fields.name.empty() ? id : fields.name, fields.created_at, fields.type, fields.position,
                 fields.category_id);
}

}  // namespace tovik::seed
