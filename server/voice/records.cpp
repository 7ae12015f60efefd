/*
 * Answers who is in which voice channel and which streams a user may see, reading the tables
 * through the pool. The SQL narrows rows to the servers the user belongs to; the two snapshot
 * functions then drop channels outside `visible` in memory. Database errors are passed on to the
 * caller and never turned into an empty answer.
 */
#include "server/voice/records.hpp"

#include <utility>

namespace tovik::voice {

namespace {

// The three conditions sit in one query, so an unknown channel, one of another type and a missing
// membership all give the same result: no row.
constexpr std::string_view voice_channel_of_member_sql =
    "SELECT c.server_id FROM channels c\n"
    "JOIN memberships m ON c.server_id = m.server_id\n"
    "WHERE c.id = ? AND m.user_id = ? AND c.channel_type = 'voice'";

// The membership belongs to the user who asks, not to the sharer in ss.user_id. The column order
// must match the type list and the bindings in visible_streams.
constexpr std::string_view streams_of_member_servers_sql =
    "SELECT ss.user_id, ss.server_id, ss.channel_id, ss.started_at, ss.source_title, ss.source_app, "
    "ss.share_mode\n"
    "FROM stream_states ss\n"
    "JOIN memberships m ON ss.server_id = m.server_id\n"
    "WHERE m.user_id = ?";

}  // namespace

model::VoiceState voice_state_from_row(VoiceStateRow row) {
  // The names follow the column order of voice_state_select. Several neighbours share a type, so
  // swapping two of them would still compile and mix up the values. `row` is this function's own
  // copy, so its strings can be moved out.
  auto& [user_id, channel_id, server_id, self_mute, self_deaf, username, display_name, avatar, joined_at] = row;
  return model::VoiceState{std::move(user_id),  std::move(channel_id),   std::move(server_id),
                           self_mute,           self_deaf,              std::move(username),
                           std::move(display_name), std::move(avatar), std::move(joined_at)};
}

db::Result<std::optional<std::string>> find_member_voice_channel(db::Pool& pool, std::string_view channel_id,
                                                                 std::string_view user_id) {
  // No row is a success holding nullopt, distinct from the error of a failed query.
  return pool.query_optional<std::string>(voice_channel_of_member_sql, channel_id, user_id);
}

db::Result<bool> is_in_voice_channel(db::Pool& pool, std::string_view user_id, std::string_view channel_id) {
  // COUNT(*) yields a row even when nothing matches, so absence arrives as 0 and becomes false,
  // while a failed query stays an error.
  auto count = pool.query_one<std::int64_t>("SELECT COUNT(*) FROM voice_states WHERE user_id = ? AND channel_id = ?",
                                            user_id, channel_id);
  if (!count) return std::unexpected(std::move(count.error()));
  return *count > 0;
}

db::Result<std::vector<std::string>> voice_channel_occupants(db::Pool& pool, std::string_view channel_id) {
  return pool.query_all<std::string>("SELECT user_id FROM voice_states WHERE channel_id = ?", channel_id);
}

db::Result<std::vector<model::VoiceState>> visible_voice_states(db::Pool& pool, std::string_view user_id,
                                                                const ws::IdSet& visible) {
  auto states =
      query_voice_states(pool, "JOIN memberships m ON vs.server_id = m.server_id\nWHERE m.user_id = ?", user_id);
  if (!states) return states;
  // The remaining records keep their order; an empty `visible` leaves none.
  std::erase_if(*states, [&](const model::VoiceState& state) { return !visible.contains(state.channel_id); });
  return states;
}

db::Result<std::vector<model::StreamPresence>> visible_streams(db::Pool& pool, std::string_view user_id,
                                                               const ws::IdSet& visible) {
  auto rows = pool.query_all<std::string, std::string, std::string, std::string, std::optional<std::string>,
                             std::optional<std::string>, std::optional<std::string>>(streams_of_member_servers_sql,
                                                                                    user_id);
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<model::StreamPresence> streams;
  for (auto& [member, server, channel, started_at, title, app, mode] : *rows) {
    // The channel is tested before the strings are moved from the row, and the record below is
    // filled by position.
    if (!visible.contains(channel)) continue;
    streams.push_back({std::move(member), std::move(server), std::move(channel), std::move(started_at),
                       std::move(title), std::move(app), std::move(mode)});
  }
  return streams;
}

}  // namespace tovik::voice
