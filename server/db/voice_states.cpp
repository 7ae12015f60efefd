/*
 * Turns one row of the shared voice-state select into a VoiceState record.
 */
#include "server/db/voice_states.hpp"

#include <utility>

namespace tovik::db {

model::VoiceState voice_state_from_row(VoiceStateRow row) {
  // Names bind by position, so they must follow the column order of voice_state_select: swapped
  // string columns would still compile.
  auto& [user_id, channel_id, server_id, self_mute, self_deaf, username, display_name, avatar, joined_at] = row;
  return model::VoiceState{std::move(user_id),  std::move(channel_id),   std::move(server_id),
                           self_mute,           self_deaf,              std::move(username),
                           std::move(display_name), std::move(avatar), std::move(joined_at)};
}

}  // namespace tovik::db
