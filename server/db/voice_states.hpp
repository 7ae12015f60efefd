#pragma once

// The one column list and row reader of a voice state with its user's names, for every read that
// answers VoiceState records (the voice-state list, the gateway's snapshot and mute changes):
//
//   auto states = db::query_voice_states(pool, "WHERE vs.server_id = ?", server_id);
//
// The clause follows "FROM voice_states vs JOIN users u ON vs.user_id = u.id" and may add joins.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "server/db/pool.hpp"
#include "shared/model/voice.hpp"

namespace tovik::db {

inline constexpr std::string_view voice_state_select =
    "SELECT vs.user_id, vs.channel_id, vs.server_id, vs.self_mute, vs.self_deaf, u.username, u.display_name, "
    "u.avatar, vs.joined_at\n"
    "FROM voice_states vs JOIN users u ON vs.user_id = u.id\n";

using VoiceStateRow = std::tuple<std::string, std::string, std::string, bool, bool, std::string, std::string,
                                 std::optional<std::string>, std::string>;

model::VoiceState voice_state_from_row(VoiceStateRow row);

template <class... Args>
Result<std::vector<model::VoiceState>> query_voice_states(Pool& pool, std::string_view clause, const Args&... args) {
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

}  // namespace tovik::db
