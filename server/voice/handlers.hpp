#pragma once

// Joining, leaving and muting in server voice channels over the gateway. A user is in at most one
// voice channel (one voice_states row), whatever the number of his connections; the gateway hands
// over the frames of one connection one at a time, those of different connections concurrently.
//
//   "voice_join" {"channel_id", "trace_id"?}:
//     checks (the channel is a voice channel of one of his servers, he may view it), mints his token,
//     writes the row, then "voice_token" to all his connections and "voice_state_update" to the
//     channel's viewers; a join of another channel first announces "voice_state_remove" for the old
//     one and ends his stream there. A rejoin of the same channel keeps his mute flags and sends a
//     new token. Refusals are "error" frames to all his connections and change nothing.
//   "voice_leave": deletes the row, announces the removal, ends his stream. Never answered.
//   "voice_state_update" {"self_mute", "self_deaf"}: stores both flags and announces the state.
//     Never answered.
//
// Joins and leaves write "[VOICE-DIAG] " lines when they start and end. All of this blocks on the
// database: the transport runs it on the blocking pool.

#include <cstdint>
#include <optional>
#include <string_view>

#include "server/base/app_state.hpp"

namespace tovik::voice {

void handle_voice_join(const AppState& state, std::uint64_t connection_id, std::string_view user_id,
                       std::string_view username, std::string_view channel_id,
                       std::optional<std::string_view> trace_id);

// `reason` only appears in the diagnostic lines (the gateway passes "client_voice_leave").
void handle_voice_leave(const AppState& state, std::uint64_t connection_id, std::string_view user_id,
                        std::optional<std::string_view> trace_id, std::string_view reason);

void handle_voice_state_update(const AppState& state, std::string_view user_id, bool self_mute, bool self_deaf);

}  // namespace tovik::voice
