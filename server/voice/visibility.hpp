#pragma once

// Who is told about voice and stream presence: the members of the channel's server who are
// connected right now (as the broker registers them) and who may view the channel
// (ws::send_to_channel_visible_members). Members without VIEW_CHANNEL on a voice channel learn
// nothing about who is in it or streams there; the subject himself is told like any other viewer.
//
//   voice::broadcast_voice_state_updated(state, voice_state);           // "voice_state_update"
//   voice::broadcast_voice_state_remove(state, user_id, channel_id, server_id);
//
// Callers delete a voice state themselves first and announce the removal only when the delete
// removed a row (server/voice/leave.hpp does both). Both block on the database: call them on the
// blocking pool. Two events one caller sends one after the other reach every recipient in that order.

#include <string_view>

#include "server/base/app_state.hpp"
#include "shared/model/voice.hpp"

namespace tovik::voice {

// "voice_state_update" with the record, to the viewers of the record's own server and channel.
void broadcast_voice_state_updated(const AppState& state, model::VoiceState voice_state);

// "voice_state_remove" {"user_id", "channel_id"} to the viewers of that channel of the server; the
// server id selects the audience only.
void broadcast_voice_state_remove(const AppState& state, std::string_view user_id, std::string_view channel_id,
                                  std::string_view server_id);

}  // namespace tovik::voice
