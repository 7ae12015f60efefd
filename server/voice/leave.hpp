#pragma once

// Leaving voice. A user is in voice exactly while his voice_states row exists; every way out of a
// voice channel is one of the variants below, each telling the members who may view the channel
// ("voice_state_remove", server/voice/visibility.hpp) once the row is gone.
//
//   voice::leave_voice(state, user_id);                                     // his own "voice_leave"
//   voice::leave_server_voice(state, user_id, server_id, channel_id);       // a moderator disconnects him
//   voice::evict_from_server_voice(state, user_id, server_id);              // his membership ended
//   voice::leave_exact_state(pool, read, announce);                         // grace clean-up, sweep
//   voice::leave_for_other_channel(state, user_id, {channel_id, server_id});  // a join moved him
//
// Only his own leave and a move end the stream he announced; the periodic sweep withdraws the
// streams of sharers who are in no voice channel. All of this blocks on the database.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "server/base/app_state.hpp"
#include "server/base/refusal.hpp"
#include "server/db/pool.hpp"
#include "shared/json/writer.hpp"

namespace tovik::voice {

// The voice channel a user was in, and its server.
struct VoicePlace {
  std::string channel_id;
  std::string server_id;
};

// ---- By user ----

struct Departure {
  VoicePlace place;
  std::uint64_t rows_deleted = 0;
};

// His "voice_leave", from any of his connections. Nothing when he is in no voice channel or his
// state cannot be read: then nothing is sent and his stream is left alone. Otherwise deletes his
// state (a failed delete counts as none deleted), announces the removal when a row went, and ends
// his stream either way.
std::optional<Departure> leave_voice(const AppState& state, std::string_view user_id);

// ---- By user and server ----

// A moderator's disconnection, or a move of a member without a live connection: deletes the user's
// state in the server and, when a row went, announces his removal from `channel_id` (the channel
// the caller read). Fails with "Failed to update voice state"; then nothing is announced.
std::expected<void, Refusal> leave_server_voice(const AppState& state, std::string_view user_id,
                                                std::string_view server_id, std::string_view channel_id);

// His membership of the server ended (kick, leave): removes his voice state there and sends
// "voice_state_remove" to the members who may view the channel and then to him. Failures are
// logged ("failed to query voice state for user ... in server ...: ...", "failed to delete voice
// state for user ...") and end it.
void evict_from_server_voice(const AppState& state, std::string_view user_id, std::string_view server_id);

// ---- By the exact state read ----

// A voice state as read, removed only while it is still that state.
struct StoredVoiceState {
  std::string user_id;
  std::string channel_id;
  std::string server_id;
  std::string joined_at;
};

using AnnounceRemoval = std::function<void(const StoredVoiceState&)>;

// Deletes the state only while all four columns still match, so one the user replaced meanwhile (a
// rejoin or a move writes a new joined_at) survives; calls `announce` when a row went. Gives the
// number of rows deleted, 0 also when the delete failed.
std::uint64_t leave_exact_state(db::Pool& pool, const StoredVoiceState& read, const AnnounceRemoval& announce);

// ---- Moving to another channel ----

// After a join rewrote his state for another channel: tells the viewers of the channel he left
// and ends the stream he announced there.
void leave_for_other_channel(const AppState& state, std::string_view user_id, const VoicePlace& left);

// ---- The grace clean-up ----

// A grace period (AppState::timings) after the user's last connection ended: unless he has
// connected again, and only for his latest disconnection, removes the voice state read then
// ("voice_state_cleanup" or "voice_state_cleanup_skipped" diagnostics) and ends his stream.
void clean_up_after_grace(const AppState& state, std::string_view user_id, std::uint64_t disconnect_generation);

// ---- The periodic sweep ----

// What the sweep asks of the rest of the server: the broker's view of who is connected, and the
// announcements and diagnostic lines (the housekeeping's services give them).
class SweepServices {
 public:
  virtual ~SweepServices() = default;
  virtual bool is_connected(const std::string& user_id) = 0;
  virtual bool disconnected_within(const std::string& user_id, std::chrono::milliseconds duration) = 0;
  virtual void broadcast_voice_state_remove(const std::string& user_id, const std::string& channel_id,
                                            const std::string& server_id) = 0;
  virtual void clear_stream_presence(const std::string& user_id) = 0;
  // One "[VOICE-DIAG] " line on standard output.
  virtual void log_voice_diag(std::string_view event, const json::Object& data) = 0;
};

// Removes the voice state of every user who is neither connected nor disconnected within `grace`
// (leave_exact_state; one "voice_state_cleanup" line per removal), then withdraws every stream
// whose sharer has no voice state. A failed read of the voice states is logged ("periodic voice
// sweep query failed: ...") and the streams are still swept.
void sweep_departed_users(db::Pool& pool, SweepServices& services, std::chrono::milliseconds grace);

}  // namespace tovik::voice
