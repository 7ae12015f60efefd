/*
 * Wraps a change of voice state in its message and hands it to
 * ws::send_to_channel_visible_members, which picks the recipients by server and channel.
 */
#include "server/voice/visibility.hpp"

#include <string>
#include <utility>

#include "server/ws/visibility_sync.hpp"
#include "shared/model/ws_server.hpp"

namespace tovik::voice {

void broadcast_voice_state_updated(const AppState& state, model::VoiceState voice_state) {
  // Both ids are copied before the record is moved into the message.
  const std::string server_id = voice_state.server_id;
  const std::string channel_id = voice_state.channel_id;
  ws::send_to_channel_visible_members(state, server_id, channel_id,
                                      model::WsServerMessage(model::ws_server::VoiceStateUpdate{std::move(voice_state)}));
}

// Reads no row, so the caller must have kept the channel and server from before its delete.
void broadcast_voice_state_remove(const AppState& state, std::string_view user_id, std::string_view channel_id,
                                  std::string_view server_id) {
  ws::send_to_channel_visible_members(
      state, server_id, channel_id,
      model::WsServerMessage(model::ws_server::VoiceStateRemove{std::string(user_id), std::string(channel_id)}));
}

}  // namespace tovik::voice
