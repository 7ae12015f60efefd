#pragma once

// The reads of voice states and stream presence: one voice_states row per user who is in voice and
// one stream_states row per user who shares a stream, whatever the number of his connections; and
// how they are written.
//
//   auto states = voice::query_voice_states(pool, "WHERE vs.server_id = ?", server_id);
//   auto server = voice::find_member_voice_channel(pool, channel_id, user_id);  // nothing: no such channel
//   auto in_voice = voice::is_in_voice_channel(pool, user_id, channel_id);
//   auto deleted = voice::batched_write(pool, "DELETE FROM voice_states WHERE user_id = ?", user_id);
//
// query_voice_states is the one column list and row reader of a voice state with its user's names,
// for every read that answers VoiceState records; its clause follows
// "FROM voice_states vs JOIN users u ON vs.user_id = u.id" and may add joins.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "server/db/pool.hpp"
#include "server/ws/sharded_map.hpp"
#include "shared/model/voice.hpp"

namespace tovik::voice {

inline constexpr std::string_view voice_state_select =
    "SELECT vs.user_id, vs.channel_id, vs.server_id, vs.self_mute, vs.self_deaf, u.username, u.display_name, "
    "u.avatar, vs.joined_at\n"
    "FROM voice_states vs JOIN users u ON vs.user_id = u.id\n";

using VoiceStateRow = std::tuple<std::string, std::string, std::string, bool, bool, std::string, std::string,
                                 std::optional<std::string>, std::string>;

model::VoiceState voice_state_from_row(VoiceStateRow row);

template <class... Args>
db::Result<std::vector<model::VoiceState>> query_voice_states(db::Pool& pool, std::string_view clause,
                                                              const Args&... args) {
  auto rows = pool.query_all<std::string, std::string, std::string, bool, bool, std::string, std::string,
                             std::optional<std::string>, std::string>(std::string(voice_state_select) +
                                                                          std::string(clause),
                                                                      args...);
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<model::VoiceState> states;
  states.reserve(rows->size());
  for (auto& row : *rows) states.push_back(voice_state_from_row(std::move(row)));
  return states;
}

// One statement committed together with the other writers waiting at the same time
// (Pool::write_batched), messages among them: a crowd joining and leaving voice shares commits
// instead of paying one each, and takes the write lock in turn with everybody else instead of
// polling for it between their commits. Gives the rows changed.
template <class... Args>
db::Result<std::int64_t> batched_write(db::Pool& pool, std::string_view sql, const Args&... args) {
  return pool.write_batched([&](db::Connection& conn) { return conn.execute(sql, args...); });
}

// The server of a voice channel in one of the user's servers; nothing when the id names no such
// channel (unknown, a text channel, or a server he is not in).
db::Result<std::optional<std::string>> find_member_voice_channel(db::Pool& pool, std::string_view channel_id,
                                                                 std::string_view user_id);

// True while the user's voice state is in that channel.
db::Result<bool> is_in_voice_channel(db::Pool& pool, std::string_view user_id, std::string_view channel_id);

// The users in voice in that channel.
db::Result<std::vector<std::string>> voice_channel_occupants(db::Pool& pool, std::string_view channel_id);

// The voice states and the streams in the servers the user belongs to, of the channels in
// `visible`, in the database's order: the snapshots a new connection gets.
db::Result<std::vector<model::VoiceState>> visible_voice_states(db::Pool& pool, std::string_view user_id,
                                                                const ws::IdSet& visible);
db::Result<std::vector<model::StreamPresence>> visible_streams(db::Pool& pool, std::string_view user_id,
                                                               const ws::IdSet& visible);

}  // namespace tovik::voice
