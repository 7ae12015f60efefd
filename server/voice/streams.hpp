#pragma once

// Stream presence: that a user shares a screen or window in the server voice channel he is in, so
// that the members who may view the channel can show it and offer to watch it. One row of
// stream_states per sharer; the stream itself travels through the media server.
//
//   if (auto announced = voice::announce_stream(state, std::move(presence)); !announced)
//     return http::database_error(announced.error().message);
//   voice::clear_stream_presence(state, user_id);   // his DELETE, voice leaves, moves and sweeps
//
// Announcements ("stream_presence_update", "stream_presence_remove") go to the connected members of
// the server who may view the channel. Both block on the database.

#include <string_view>

#include "server/base/app_state.hpp"
#include "server/db/pool.hpp"
#include "shared/model/voice.hpp"

namespace tovik::voice {

// Stores the user's stream as described and announces it. A repeated announcement in the same
// channel keeps the stored start time (the record announced carries it); one in another channel
// starts at `presence.started_at`. The database error of the write, when it fails: then nothing
// is announced. The caller has checked that the user is in that voice channel.
db::Result<void> announce_stream(const AppState& state, model::StreamPresence presence);

// Withdraws the user's stream, if any, and tells its channel's viewers. Never fails outward: a
// failed read or delete ends it silently, and then nothing is announced.
void clear_stream_presence(const AppState& state, std::string_view user_id);

}  // namespace tovik::voice
