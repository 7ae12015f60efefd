/*
 * Tells connected members what they may see in a server, and sends channel messages to just those
 * who may view the channel. load_visible_server_state finds one member's visible channels first
 * and then loads the channels and categories limited to them. sync_connected_server_members
 * repeats this for each member, as each gets a message of his own, while
 * send_to_channel_visible_members filters the whole member list in one call and shares one frame.
 * Both start from the broker's member list.
 */
#include "server/ws/visibility_sync.hpp"

#include <cstdio>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "server/base/log.hpp"
#include "server/db/channel_lists.hpp"
#include "server/db/channel_viewers.hpp"
#include "server/db/permissions.hpp"
#include "server/db/pool.hpp"
#include "server/ws/broker.hpp"
#include "server/ws/subscriptions.hpp"

namespace tovik::ws {

namespace {

// The members who may view the channel: from the server's kept grants when the server keeps them.
db::Access<std::vector<std::string>> viewers_of_channel(const AppState& state, std::string_view server_id,
                                                        std::string_view channel_id, std::vector<std::string> members) {
  // With kept grants this function takes no pool connection itself.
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
  // Seeing no channel is a success, not an error: the two snapshot reads are spared, and
  // sync_connected_server_members still sends the member empty lists.
  if (visible->empty()) return VisibleServerState{};

  // Acquired once the visibility call, which is given the pool itself, is over; both reads below
  // share this connection.
  auto conn = state.db->acquire();
  if (!conn) return std::unexpected("failed to load channel snapshot: " + conn.error().message);
  auto channels = db::load_listed_channels(*conn, server_id, *visible);
  if (!channels) return std::unexpected("failed to load channel snapshot: " + channels.error().message);
  auto categories = db::load_listed_categories(*conn, server_id, *visible);
  if (!categories) return std::unexpected("failed to load category snapshot: " + categories.error().message);
  return VisibleServerState{std::move(*channels), std::move(*categories)};
}

void sync_connected_server_members(const AppState& state, std::string_view server_id) {
  for (const auto& member : state.broker->get_server_members(server_id)) {
    auto visible = load_visible_server_state(state, server_id, member);
    if (!visible) {
      log::error("failed to send visible channel sync for user {} in server {}: {}", member, server_id,
                visible.error());
      // Nothing is sent after a failed load, because empty lists would tell the member that he may
      // see no channel.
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
  // Serialized after the checks above, so no frame is encoded when nobody is to receive it, and
  // once for all viewers.
  state.broker->send_frame_to_users(std::move(*viewers), serialize_frame(message));
}

}  // namespace tovik::ws
