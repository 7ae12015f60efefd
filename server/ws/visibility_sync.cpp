#include "server/ws/visibility_sync.hpp"

#include <cstdio>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "server/base/log.hpp"
#include "server/db/channel_viewers.hpp"
#include "server/db/rows.hpp"
#include "server/db/permissions.hpp"
#include "server/db/pool.hpp"
#include "server/ws/broker.hpp"
#include "server/ws/subscriptions.hpp"

namespace tovik::ws {

namespace {

std::string channel_snapshot_sql(std::size_t channel_count) {
  return "SELECT " + std::string(db::channel_columns) + ", " + std::string(db::channel_last_sequence_column) +
         " FROM channels c WHERE c.server_id = ? AND c.id IN (" + db::placeholders(channel_count) +
         ") ORDER BY c.position, c.created_at";
}

std::string category_snapshot_sql(std::size_t channel_count) {
  return "SELECT id, server_id, name, position, created_at\n"
         "FROM categories c\n"
         "WHERE c.server_id = ?\n"
         "AND (NOT EXISTS (SELECT 1 FROM channels ch WHERE ch.category_id = c.id)\n"
         "OR EXISTS (SELECT 1 FROM channels ch WHERE ch.category_id = c.id AND ch.id IN (" +
         db::placeholders(channel_count) + ")))\n"
         "ORDER BY position, created_at";
}

db::Result<db::Statement> bind_channel_ids(db::Result<db::Statement> statement, int first_index,
                                           const std::vector<std::string>& channel_ids) {
  if (!statement) return statement;
  for (std::size_t i = 0; i < channel_ids.size(); ++i) {
    if (auto bound = statement->bind(first_index + static_cast<int>(i), std::string_view(channel_ids[i])); !bound) {
      return std::unexpected(std::move(bound.error()));
    }
  }
  return statement;
}

db::Result<std::vector<model::Channel>> load_channels(db::Connection& conn, std::string_view server_id,
                                                      const std::vector<std::string>& channel_ids) {
  auto statement = bind_channel_ids(conn.query(channel_snapshot_sql(channel_ids.size()), db::VIEW_CHANNEL, server_id),
                                    3, channel_ids);
  if (!statement) return std::unexpected(std::move(statement.error()));
  std::vector<model::Channel> channels;
  while (true) {
    auto more = statement->step();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    channels.push_back(db::listed_channel_from_row(*statement));
  }
  return channels;
}

db::Result<std::vector<model::Category>> load_categories(db::Connection& conn, std::string_view server_id,
                                                         const std::vector<std::string>& channel_ids) {
  auto statement = bind_channel_ids(conn.query(category_snapshot_sql(channel_ids.size()), server_id), 2, channel_ids);
  if (!statement) return std::unexpected(std::move(statement.error()));
  std::vector<model::Category> categories;
  while (true) {
    auto more = statement->step();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    auto [id, server, name, position, created_at] =
        statement->row<std::string, std::string, std::string, std::int32_t, std::string>();
    categories.push_back({std::move(id), std::move(server), std::move(name), position, db::parse_dt(created_at)});
  }
  return categories;
}

// The members who may view the channel: from the server's kept grants when the server keeps them.
db::Access<std::vector<std::string>> viewers_of_channel(const AppState& state, std::string_view server_id,
                                                        std::string_view channel_id, std::vector<std::string> members) {
  if (state.channel_viewers) return state.channel_viewers->viewers_of(server_id, channel_id, std::move(members));
  auto conn = state.db->acquire();
  if (!conn) return std::unexpected(database_failure(conn.error().message));
  return db::channel_viewers(*conn, server_id, channel_id, std::move(members));
}

}  // namespace

std::expected<VisibleServerState, std::string> load_visible_server_state(const AppState& state,
                                                                         std::string_view server_id,
                                                                         std::string_view user_id) {
  auto visible = db::get_visible_channels(*state.db, user_id, server_id);
  if (!visible) return std::unexpected("failed to load visible channels: " + render_access_error(visible.error()));
  if (visible->empty()) return VisibleServerState{};

  auto conn = state.db->acquire();
  if (!conn) return std::unexpected("failed to load channel snapshot: " + conn.error().message);
  auto channels = load_channels(*conn, server_id, *visible);
  if (!channels) return std::unexpected("failed to load channel snapshot: " + channels.error().message);
  auto categories = load_categories(*conn, server_id, *visible);
  if (!categories) return std::unexpected("failed to load category snapshot: " + categories.error().message);
  return VisibleServerState{std::move(*channels), std::move(*categories)};
}

void sync_connected_server_members(const AppState& state, std::string_view server_id) {
  for (const auto& member : state.broker->get_server_members(server_id)) {
    auto visible = load_visible_server_state(state, server_id, member);
    if (!visible) {
      log::line("failed to send visible channel sync for user {} in server {}: {}", member, server_id,
                visible.error());
      continue;
    }
    state.broker->send_to_user(member, model::WsServerMessage(model::ws_server::ServerChannelsSync{
                                           std::string(server_id), std::move(visible->channels),
                                           std::move(visible->categories)}));
  }
}

void send_to_channel_visible_members(const AppState& state, std::string_view server_id, std::string_view channel_id,
                                     const model::WsServerMessage& message) {
  auto members = state.broker->get_server_members(server_id);
  if (members.empty()) return;
  auto viewers = viewers_of_channel(state, server_id, channel_id, std::move(members));
  if (!viewers || viewers->empty()) return;
  state.broker->send_frame_to_users(std::move(*viewers), serialize_frame(message));
}

}  // namespace tovik::ws
