/*
 * Reads the channels and categories of one server that a member gets listed, given the ids of the
 * channels he may view. Each loader builds its SQL with one placeholder per id, lets
 * bind_channel_ids fill them after the fixed parameters, and steps through the rows into model
 * objects. The order comes from the SQL, and the first failing bind or step ends the load without
 * a partial list.
 */
#include "server/db/channel_lists.hpp"

#include <cstdint>
#include <utility>

#include "server/db/permissions.hpp"
#include "server/db/rows.hpp"

namespace tovik::db {

namespace {

// The selected columns bring one placeholder of their own, which takes VIEW_CHANNEL as parameter
// 1. The server id is therefore parameter 2 and the ids start at 3; a change to the placeholders
// here must be matched in load_listed_channels.
std::string channel_list_sql(std::size_t channel_count) {
  return "SELECT " + std::string(channel_columns) + ", " + std::string(channel_last_sequence_column) +
         " FROM channels c WHERE c.server_id = ? AND c.id IN (" + placeholders(channel_count) +
         ") ORDER BY c.position, c.created_at";
}

// A category with channels a and b is listed if the ids hold b, and left out if they hold neither.
// One without channels is listed whatever the ids are.
std::string category_list_sql(std::size_t channel_count) {
  return "SELECT id, server_id, name, position, created_at\n"
         "FROM categories c\n"
         "WHERE c.server_id = ?\n"
         "AND (NOT EXISTS (SELECT 1 FROM channels ch WHERE ch.category_id = c.id)\n"
         "OR EXISTS (SELECT 1 FROM channels ch WHERE ch.category_id = c.id AND ch.id IN (" +
         placeholders(channel_count) + ")))\n"
         "ORDER BY position, created_at";
}

Result<Statement> bind_channel_ids(Result<Statement> statement, int first_index,
                                   const std::vector<std::string>& channel_ids) {
  // A failed query is passed through unchanged, so callers can nest the two calls and test once.
  // With first_index 3, three ids take parameters 3, 4 and 5.
  if (!statement) return statement;
  for (std::size_t i = 0; i < channel_ids.size(); ++i) {
    if (auto bound = statement->bind(first_index + static_cast<int>(i), std::string_view(channel_ids[i])); !bound) {
      return std::unexpected(std::move(bound.error()));
    }
  }
  return statement;
}

}  // namespace

Result<std::vector<model::Channel>> load_listed_channels(Connection& conn, std::string_view server_id,
                                                         const std::vector<std::string>& channel_ids) {
  auto statement =
      bind_channel_ids(conn.query(channel_list_sql(channel_ids.size()), VIEW_CHANNEL, server_id), 3, channel_ids);
  if (!statement) return std::unexpected(std::move(statement.error()));
  std::vector<model::Channel> channels;
  while (true) {
    auto more = statement->step();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    channels.push_back(listed_channel_from_row(*statement));
  }
  return channels;
}

Result<std::vector<model::Category>> load_listed_categories(Connection& conn, std::string_view server_id,
                                                            const std::vector<std::string>& channel_ids) {
  auto statement = bind_channel_ids(conn.query(category_list_sql(channel_ids.size()), server_id), 2, channel_ids);
  if (!statement) return std::unexpected(std::move(statement.error()));
  std::vector<model::Category> categories;
  while (true) {
    auto more = statement->step();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    auto [id, server, name, position, created_at] =
        statement->row<std::string, std::string, std::string, std::int32_t, std::string>();
    // A created_at that parse_dt cannot read becomes the epoch and does not fail the list.
    categories.push_back({std::move(id), std::move(server), std::move(name), position, parse_dt(created_at)});
  }
  return categories;
}

}  // namespace tovik::db
