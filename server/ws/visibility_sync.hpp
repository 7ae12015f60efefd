#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "server/base/app_state.hpp"
#include "shared/model/ws_server.hpp"

namespace tovik::ws {

// The channels and categories of one server that one member may see.
struct VisibleServerState {
  std::vector<model::Channel> channels;
  std::vector<model::Category> categories;
};

// These run blocking database work: call them on the blocking pool (request handlers already are).

std::expected<VisibleServerState, std::string> load_visible_server_state(const AppState& state,
                                                                         std::string_view server_id,
                                                                         std::string_view user_id);

// Sends every member the broker lists for the server a "server_channels_sync" with what he may see.
void sync_connected_server_members(const AppState& state, std::string_view server_id);

// Sends the message to those members the broker lists for the server who may view the channel,
// each judged as require_channel_permission with VIEW_CHANNEL would, all in one pass
// (db/channel_viewers.hpp; from AppState::channel_viewers when set). Nothing is read when the
// broker lists nobody; a failed read tells nobody.
void send_to_channel_visible_members(const AppState& state, std::string_view server_id,
                                     std::string_view channel_id, const model::WsServerMessage& message);

}  // namespace tovik::ws
