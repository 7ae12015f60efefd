/*
 * Takes users out of voice: on request, on a move to another channel, on losing a server, after
 * the grace period of a lost connection, and in a periodic sweep. Where a row is deleted, the
 * removal is announced only if the delete took one, so of two racing paths only one announces it.
 * The delayed paths work from a state read earlier and go through leave_exact_state(), which
 * spares a row that has changed since. Screen share presence is cleared separately from the voice
 * row.
 */
#include "server/voice/leave.hpp"

#include <utility>

#include "server/base/log.hpp"
#include "server/voice/diag.hpp"
#include "server/voice/records.hpp"
#include "server/voice/streams.hpp"
#include "server/voice/visibility.hpp"
#include "server/ws/broker.hpp"
#include "shared/model/ws_server.hpp"

namespace tovik::voice {

namespace {

// Naming the server keeps a row the user has meanwhile taken in another server; the result is then
// 0, not an error.
db::Result<std::int64_t> delete_in_server(db::Pool& pool, std::string_view user_id, std::string_view server_id) {
  return batched_write(pool, "DELETE FROM voice_states WHERE user_id = ? AND server_id = ?", user_id, server_id);
}

// For the diagnostic lines only; the cast drops fractions, so 1500 ms is shown as 1.
long long grace_seconds(const AppState& state) {
  return std::chrono::duration_cast<std::chrono::seconds>(state.timings.grace_period).count();
}

void log_cleanup_skipped(const AppState& state, std::string_view user_id, std::string_view reason) {
  log_voice_diag(state.clock, "voice_state_cleanup_skipped", json::Object()
                                                                 .set("user_id", user_id)
                                                                 .set("reason", reason)
                                                                 .set("grace_seconds", grace_seconds(state)));
}

// Works from one snapshot of the table, so a row may have changed by the time its turn comes; the
// exact delete deals with that. A failure on one user's row doesn't stop the others.
void remove_stale_voice_states(db::Pool& pool, SweepServices& services, std::chrono::milliseconds grace) {
  auto rows = pool.query_all<std::string, std::string, std::string, std::string>(
      "SELECT user_id, channel_id, server_id, joined_at FROM voice_states");
  if (!rows) {
    log::error("periodic voice sweep query failed: " + rows.error().message);
    return;
  }
  const AnnounceRemoval announce = [&](const StoredVoiceState& gone) {
    services.broadcast_voice_state_remove(gone.user_id, gone.channel_id, gone.server_id);
  };
  for (auto& [user_id, channel_id, server_id, joined_at] : *rows) {
    // A user whose last disconnection is younger than the grace period may still come back, so his
    // row stays for now.
    if (services.is_connected(user_id) || services.disconnected_within(user_id, grace)) continue;
    const StoredVoiceState read{std::move(user_id), std::move(channel_id), std::move(server_id), std::move(joined_at)};
    const auto deleted = leave_exact_state(pool, read, announce);
    // Zero means the row changed since the snapshot or the delete failed; either way nothing was
    // announced and no line is due.
    if (deleted == 0) continue;
    services.log_voice_diag("voice_state_cleanup", json::Object()
                                                       .set("reason", "periodic_sweep_disconnected_user")
                                                       .set("user_id", read.user_id)
                                                       .set("channel_id", read.channel_id)
                                                       .set("server_id", read.server_id)
                                                       .set("joined_at", read.joined_at)
                                                       .set("rows_deleted", deleted));
  }
}

}  // namespace

// The place is read before the delete because the announcement and the caller need it afterwards.
// Gives nothing when there is no row or it can't be read.
std::optional<Departure> leave_voice(const AppState& state, std::string_view user_id) {
  auto row = state.db->query_optional<std::string, std::string>(
      "SELECT channel_id, server_id FROM voice_states WHERE user_id = ?", user_id);
  if (!row || !*row) return std::nullopt;
  auto& [channel_id, server_id] = **row;
  Departure departure{{std::move(channel_id), std::move(server_id)}, 0};
  // A failed delete counts as 0 rows: no removal is announced, yet the caller still gets the
  // place.
  const auto deleted = batched_write(*state.db, "DELETE FROM voice_states WHERE user_id = ?", user_id).value_or(0);
  departure.rows_deleted = static_cast<std::uint64_t>(deleted);
  if (deleted > 0) {
    broadcast_voice_state_remove(state, user_id, departure.place.channel_id, departure.place.server_id);
  }
  clear_stream_presence(state, user_id);
  return departure;
}

// The channel announced is the one the caller passes; the delete matches only user and server.
// Having no row there counts as success, without an announcement.
std::expected<void, Refusal> leave_server_voice(const AppState& state, std::string_view user_id,
                                                std::string_view server_id, std::string_view channel_id) {
  const auto deleted = delete_in_server(*state.db, user_id, server_id);
  if (!deleted) return std::unexpected(failure("Failed to update voice state", deleted.error().message));
  if (*deleted > 0) broadcast_voice_state_remove(state, user_id, channel_id, server_id);
  return {};
}

// The channel has to be read first, since the delete returns only a count. Failures go to the log,
// as the caller gets no result.
void evict_from_server_voice(const AppState& state, std::string_view user_id, std::string_view server_id) {
  auto channel = state.db->query_optional<std::string>(
      "SELECT channel_id FROM voice_states WHERE user_id = ? AND server_id = ?", user_id, server_id);
  if (!channel) {
    log::error("failed to query voice state for user {} in server {}: {}", user_id, server_id,
              channel.error().message);
    return;
  }
  if (!*channel) return;
  if (auto deleted = delete_in_server(*state.db, user_id, server_id); !deleted) {
    log::error("failed to delete voice state for user {} in server {}: {}", user_id, server_id,
              deleted.error().message);
    return;
  }
  // He is told himself too: without the membership he is no viewer any more.
  broadcast_voice_state_remove(state, user_id, **channel, server_id);
  // Moves the channel's text away, so this must stay after the broadcast that reads it.
  state.broker->send_to_user(user_id, model::WsServerMessage(model::ws_server::VoiceStateRemove{
                                          std::string(user_id), std::move(**channel)}));
}

// joined_at serves as the row's version. If a row joined at 10:00 was read and the user rejoined
// the same channel at 10:05, nothing matches and his new session stays. A failed delete also gives
// 0, and `announce` then isn't called.
std::uint64_t leave_exact_state(db::Pool& pool, const StoredVoiceState& read, const AnnounceRemoval& announce) {
  const auto deleted =
      batched_write(pool, "DELETE FROM voice_states WHERE user_id = ? AND server_id = ? AND channel_id = ? AND joined_at = ?",
                    read.user_id, read.server_id, read.channel_id, read.joined_at)
          .value_or(0);
  if (deleted > 0) announce(read);
  return static_cast<std::uint64_t>(deleted);
}

// Deletes nothing: the caller has already pointed the user's only row at the new channel, and a
// delete by user would remove that one.
void leave_for_other_channel(const AppState& state, std::string_view user_id, const VoicePlace& left) {
  broadcast_voice_state_remove(state, user_id, left.channel_id, left.server_id);
  // Moving to another channel ends the screen share announced in the old one.
  clear_stream_presence(state, user_id);
}

// Meant to run once the grace period is over. `disconnect_generation` tells which disconnection
// started it: if the user dropped at generation 4, came back and dropped again at 5, the task for
// 4 stops and the one for 5 does the work.
void clean_up_after_grace(const AppState& state, std::string_view user_id, std::uint64_t disconnect_generation) {
  if (state.broker->is_connected(user_id)) {
    log_cleanup_skipped(state, user_id, "reconnected_within_grace");
    return;
  }
  // A later disconnection has its own grace period; only its task acts.
  if (!state.broker->is_latest_disconnect(user_id, disconnect_generation)) return;

  auto row = state.db->query_optional<std::string, std::string, std::string>(
      "SELECT channel_id, server_id, joined_at FROM voice_states WHERE user_id = ?", user_id);
  // A failed query is logged with the same reason as a missing row, and the stream check at the
  // end still runs.
  if (!row || !*row) {
    log_cleanup_skipped(state, user_id, "no_voice_state_row_after_grace");
  } else {
    auto& [channel_id, server_id, joined_at] = **row;
    const StoredVoiceState read{std::string(user_id), std::move(channel_id), std::move(server_id),
                                std::move(joined_at)};
    // Asked again just before the delete, which only takes the state read: a user who came back
    // meanwhile and joined again keeps his new state.
    const std::uint64_t deleted =
        state.broker->is_latest_disconnect(user_id, disconnect_generation)
            ? leave_exact_state(*state.db, read,
                                [&](const StoredVoiceState& gone) {
                                  broadcast_voice_state_remove(state, gone.user_id, gone.channel_id, gone.server_id);
                                })
            : 0;
    // Written even when nothing was deleted; rows_deleted 0 then shows that the state had changed,
    // the delete failed or a newer connection took over.
    log_voice_diag(state.clock, "voice_state_cleanup", json::Object()
                                                           .set("user_id", user_id)
                                                           .set("reason", "ws_last_connection_cleanup_after_grace")
                                                           .set("grace_seconds", grace_seconds(state))
                                                           .set("channel_id", read.channel_id)
                                                           .set("server_id", read.server_id)
                                                           .set("rows_deleted", deleted));
  }
  // Asked once more because the database work took time in which the user may have returned and
  // begun a new share.
  if (state.broker->is_latest_disconnect(user_id, disconnect_generation)) clear_stream_presence(state, user_id);
}

// The voice rows go first, so the query for sharers without a row also finds the users just
// removed. It runs even if the first half failed, and so also catches shares left behind by other
// paths.
void sweep_departed_users(db::Pool& pool, SweepServices& services, std::chrono::milliseconds grace) {
  remove_stale_voice_states(pool, services, grace);
  auto sharers = pool.query_all<std::string>(
      "SELECT user_id FROM stream_states WHERE user_id NOT IN (SELECT user_id FROM voice_states)");
  if (!sharers) return;
  for (const std::string& user_id : *sharers) services.clear_stream_presence(user_id);
}

}  // namespace tovik::voice
