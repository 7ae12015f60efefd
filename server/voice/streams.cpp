/*
 * Keeps the stored stream of each sharer in step with what viewers are told. Announcing writes the
 * row, reads back the start time that the write settled on, then sends the update. Withdrawing
 * reads the row first, because the channel and server needed to address the viewers are gone after
 * the delete.
 */
#include "server/voice/streams.hpp"

#include <optional>
#include <string>
#include <utility>

#include "server/voice/records.hpp"
#include "server/ws/visibility_sync.hpp"
#include "shared/model/ws_server.hpp"

namespace tovik::voice {

namespace {

// The conflict on user_id makes a second announcement replace the first. A stream started at 10:00
// and announced again at 10:05 keeps 10:00 in the same channel, but takes 10:05 in another. The
// CASE sees the channel stored before the update, although channel_id is assigned above it.
constexpr std::string_view upsert_stream_sql =
    "INSERT INTO stream_states\n"
    "(user_id, server_id, channel_id, started_at, source_title, source_app, share_mode)\n"
    "VALUES (?, ?, ?, ?, ?, ?, ?)\n"
    "ON CONFLICT(user_id) DO UPDATE SET\n"
    "server_id = excluded.server_id,\n"
    "channel_id = excluded.channel_id,\n"
    "started_at = CASE\n"
    "WHEN stream_states.channel_id = excluded.channel_id\n"
    "THEN stream_states.started_at ELSE excluded.started_at END,\n"
    "source_title = excluded.source_title,\n"
    "source_app = excluded.source_app,\n"
    "share_mode = excluded.share_mode";

}  // namespace

db::Result<void> announce_stream(const AppState& state, model::StreamPresence presence) {
  auto& pool = *state.db;
  if (auto written = batched_write(pool, upsert_stream_sql, presence.user_id, presence.server_id, presence.channel_id,
                                   presence.started_at, presence.source_title, presence.source_app, presence.share_mode);
      !written) {
    return std::unexpected(std::move(written.error()));
  }
  // A repeated announcement in the same channel kept the first start; a failed read announces ours.
  if (auto started = pool.query_optional<std::string>("SELECT started_at FROM stream_states WHERE user_id = ?",
                                                      presence.user_id);
      started && *started) {
    presence.started_at = std::move(**started);
  }
  // Copies, because `presence` is moved into the message within the same call that needs both ids.
  const std::string server_id = presence.server_id;
  const std::string channel_id = presence.channel_id;
  ws::send_to_channel_visible_members(
      state, server_id, channel_id,
      model::WsServerMessage(model::ws_server::StreamPresenceUpdate{std::move(presence)}));
  return {};
}

void clear_stream_presence(const AppState& state, std::string_view user_id) {
  auto& pool = *state.db;
  const auto row = pool.query_optional<std::string, std::string>(
      "SELECT channel_id, server_id FROM stream_states WHERE user_id = ?", user_id);
  // A failed read and a user without a stream end here alike.
  if (!row || !*row) return;
  // When the delete fails the row is still stored, so viewers are not told of a removal.
  if (!batched_write(pool, "DELETE FROM stream_states WHERE user_id = ?", user_id)) return;
  const auto& [channel_id, server_id] = **row;
  ws::send_to_channel_visible_members(
      state, server_id, channel_id,
      model::WsServerMessage(model::ws_server::StreamPresenceRemove{std::string(user_id), channel_id}));
}

}  // namespace tovik::voice
