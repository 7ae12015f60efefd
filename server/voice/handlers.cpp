/*
 * Turns voice requests from the gateway into changes of the user's voice_states row and the
 * messages that follow from them. A join is a short-lived Join object: run() makes the checks and
 * mints the token before anything is written, then goes to refresh() for a row already in the same
 * channel or to enter(), which writes the whole row. Both send the token and the announcement only
 * once their write has succeeded. A leave is handed to leave_voice() with diagnostic lines around
 * it, while a flag update writes first and then announces the row as read back.
 */
#include "server/voice/handlers.hpp"

#include <string>
#include <utility>

#include "server/db/permissions.hpp"
#include "server/db/pool.hpp"
#include "server/voice/diag.hpp"
#include "server/voice/leave.hpp"
#include "server/voice/media.hpp"
#include "server/voice/records.hpp"
#include "server/voice/visibility.hpp"
#include "server/ws/broker.hpp"
#include "server/ws/error_frames.hpp"
#include "shared/model/ws_server.hpp"
#include "shared/time.hpp"

namespace tovik::voice {

namespace {

// Joining on memberships gives the same empty result for an unknown channel and for one in a
// server the user does not belong to, so the refusal does not tell which it was.
constexpr std::string_view channel_of_member_sql =
    "SELECT c.server_id, c.channel_type FROM channels c\n"
    "JOIN memberships m ON c.server_id = m.server_id\n"
    "WHERE c.id = ? AND m.user_id = ?";

// A move overwrites the user's row in place: a row in channel A with self_mute 1 becomes one in
// channel B with self_mute 0. The new joined_at also keeps leave_exact_state() from deleting this
// row on the strength of an older read.
constexpr std::string_view upsert_voice_state_sql =
    "INSERT INTO voice_states (user_id, channel_id, server_id, self_mute, self_deaf, joined_at)\n"
    "VALUES (?, ?, ?, 0, 0, ?)\n"
    "ON CONFLICT(user_id) DO UPDATE SET\n"
    "channel_id = excluded.channel_id,\n"
    "server_id = excluded.server_id,\n"
    "self_mute = 0,\n"
    "self_deaf = 0,\n"
    "joined_at = excluded.joined_at";

// The row as it stood before the join wrote anything. A move needs `place` to announce the
// departure, a same-channel rejoin needs the flags to announce them unchanged.
struct CurrentVoiceState {
  VoicePlace place;
  bool self_mute = false;
  bool self_deaf = false;
};

// The defaults stand when the user's row can't be read or doesn't exist, so a missing profile does
// not stop a join.
struct Profile {
  std::string display_name = "Unknown";
  std::optional<std::string> avatar;
};

// One join: what its diagnostic lines share and what it has learnt so far.
class Join {
 public:
  Join(const AppState& state, std::uint64_t connection_id, std::string_view user_id, std::string_view username,
       std::string_view channel_id, std::optional<std::string_view> trace_id)
      : state_(state),
        connection_id_(connection_id),
        user_id_(user_id),
        username_(username),
        channel_id_(channel_id),
        trace_id_(trace_id) {}

  void run();

 private:
  // Builds a fresh object on each call, so callers can add their own keys without affecting later
  // lines.
  json::Object diag() const {
    return json::Object()
        .set("ws_conn_id", connection_id_)
        .set("user_id", user_id_)
        .set("channel_id", channel_id_)
        .set("trace_id", trace_id_);
  }
  // `with_server` is false for the refusal that comes before server_id_ is known. The text is
  // logged only for a failed token, where it varies; the other reasons each have one fixed text.
  void reject(std::string_view reason, std::string_view text, bool with_server = true) const {
    auto data = diag().set("reason", reason);
    if (with_server) data.set("server_id", server_id_);
    if (reason == "token_issue_failed") data.set("message", text);
    log_voice_diag(state_.clock, "voice_join_rejected", data);
    ws::send_error(state_, user_id_, text);
  }
  void succeed(std::string_view event) const {
    log_voice_diag(state_.clock, event, diag().set("server_id", server_id_));
  }

  Profile load_profile() const;
  // The values go in by position and several neighbours are strings, so a swapped pair would still
  // compile. Needs server_id_ and profile_, which run() fills before it calls refresh() or
  // enter().
  model::VoiceState announced_state(bool self_mute, bool self_deaf, std::string joined_at) const {
    return model::VoiceState{std::string(user_id_), std::string(channel_id_),   server_id_,
                             self_mute,            self_deaf,                  std::string(username_),
                             profile_.display_name, profile_.avatar,           std::move(joined_at)};
  }
  // The refresh of a same-channel rejoin; false when the row it refreshes no longer exists.
  bool refresh(const CurrentVoiceState& current, const model::VoiceTokenResponse& access);
  void enter(const std::optional<CurrentVoiceState>& current, const model::VoiceTokenResponse& access);

  const AppState& state_;
  std::uint64_t connection_id_;
  // These views point into the caller's arguments, so a Join must not outlive the call that
  // created it.
  std::string_view user_id_;
  std::string_view username_;
  std::string_view channel_id_;
  std::optional<std::string_view> trace_id_;
  // Empty until run() has found the channel.
  std::string server_id_;
  Profile profile_;
};

// Takes its own copy because the strings are moved out of it, while refresh() and enter() hold the
// token only by const reference.
void send_voice_token(const AppState& state, std::string_view user_id, model::VoiceTokenResponse access) {
  state.broker->send_to_user(user_id, model::WsServerMessage(model::ws_server::VoiceToken{
                                          std::move(access.token), std::move(access.url),
                                          std::move(access.e2ee_key), std::move(access.ice_servers)}));
}

Profile Join::load_profile() const {
  auto row = state_.db->query_optional<std::string, std::optional<std::string>>(
      "SELECT display_name, avatar FROM users WHERE id = ?", user_id_);
  if (!row || !*row) return {};
  auto& [display_name, avatar] = **row;
  return Profile{std::move(display_name), std::move(avatar)};
}

void Join::run() {
  log_voice_diag(state_.clock, "voice_join_requested", diag());
  auto& pool = *state_.db;
  const auto channel = pool.query_optional<std::string, std::string>(channel_of_member_sql, channel_id_, user_id_);
  // The outer test catches a failed query, the inner one a query that found no row; both are
  // refused alike.
  if (!channel || !*channel) {
    reject("channel_not_found_or_not_authorized", "Channel not found or not authorized", false);
    return;
  }
  server_id_ = std::get<0>(**channel);
  if (std::get<1>(**channel) != "voice") {
    reject("not_voice_channel", "Not a voice channel");
    return;
  }
  if (!db::require_channel_permission(pool, user_id_, server_id_, channel_id_, db::VIEW_CHANNEL)) {
    reject("missing_view_channel_permission", "Not authorized for this voice channel");
    return;
  }
  // Unlike the profile, this lookup must succeed: without the old place, a move could not announce
  // that the user left it.
  const auto current_row = pool.query_optional<std::string, std::string, bool, bool>(
      "SELECT channel_id, server_id, self_mute, self_deaf FROM voice_states WHERE user_id = ?", user_id_);
  if (!current_row) {
    reject("voice_state_lookup_failed", "Failed to check current voice state");
    return;
  }
  std::optional<CurrentVoiceState> current;
  if (*current_row) {
    auto& [channel, server, mute, deaf] = **current_row;
    current = CurrentVoiceState{{std::move(channel), std::move(server)}, mute, deaf};
  }
  profile_ = load_profile();
  // Minted before any write, so a failure leaves the user where he was: someone in channel A whose
  // token for B fails still has his row in A.
  auto access = issue_server_voice_token(state_, server_id_, channel_id_, user_id_, profile_.display_name);
  if (!access) {
    reject("token_issue_failed", access.error());
    return;
  }
  // No row goes to enter() without a departure, a row in this channel goes to refresh(), and a row
  // in another channel goes to enter() with the place to leave.
  if (current && current->place.channel_id == channel_id_) {
    if (refresh(*current, *access)) return;
    // The state went while this join ran (a leave elsewhere, a sweep): join afresh.
    current.reset();
  }
  enter(current, *access);
}

// Changes only joined_at and announces the mute flags run() read. True means the join has been
// answered, by success or by refusal; false means no row was updated and nothing was sent, so
// run() can still call enter() without doubling messages.
bool Join::refresh(const CurrentVoiceState& current, const model::VoiceTokenResponse& access) {
  std::string joined_at = format_stored_timestamp(state_.clock.wall());
  const auto refreshed =
      batched_write(*state_.db, "UPDATE voice_states SET joined_at = ? WHERE user_id = ?", joined_at, user_id_);
  if (!refreshed) {
    reject("same_channel_rejoin_refresh_failed", "Failed to refresh voice session");
    return true;
  }
  if (*refreshed == 0) return false;
  send_voice_token(state_, user_id_, access);
  broadcast_voice_state_updated(state_,
                                    announced_state(current.self_mute, current.self_deaf, std::move(joined_at)));
  succeed("voice_join_rejoin_success");
  return true;
}

void Join::enter(const std::optional<CurrentVoiceState>& current, const model::VoiceTokenResponse& access) {
  std::string joined_at = format_stored_timestamp(state_.clock.wall());
  // The row is written before anything is announced, so a failed write leaves the old channel's
  // viewers and stream untouched.
  if (!batched_write(*state_.db, upsert_voice_state_sql, user_id_, channel_id_, server_id_, joined_at)) {
    reject("voice_state_upsert_failed", "Failed to join voice channel");
    return;
  }
  // The upsert has already replaced the old row, so only the announcement and the stream are left
  // to settle. The removal goes out before the new state, in the order of the move.
  if (current) leave_for_other_channel(state_, user_id_, current->place);
  send_voice_token(state_, user_id_, access);
  // Both flags are false to match the zeros the upsert stores.
  broadcast_voice_state_updated(state_, announced_state(false, false, std::move(joined_at)));
  succeed("voice_join_success");
}

}  // namespace

void handle_voice_join(const AppState& state, std::uint64_t connection_id, std::string_view user_id,
                       std::string_view username, std::string_view channel_id,
                       std::optional<std::string_view> trace_id) {
  Join(state, connection_id, user_id, username, channel_id, trace_id).run();
}

void handle_voice_leave(const AppState& state, std::uint64_t connection_id, std::string_view user_id,
                        std::optional<std::string_view> trace_id, std::string_view reason) {
  const auto diag = [&] {
    return json::Object()
        .set("ws_conn_id", connection_id)
        .set("user_id", user_id)
        .set("trace_id", trace_id)
        .set("reason", reason);
  };
  log_voice_diag(state.clock, "voice_leave_requested", diag());
  const auto departure = leave_voice(state, user_id);
  // leave_voice() gives nothing both when there was no row and when reading it failed, so this
  // line covers either case.
  if (!departure) {
    log_voice_diag(state.clock, "voice_leave_noop", diag());
    return;
  }
  // rows_deleted can be 0 here: the row was read, but the delete failed or something else removed
  // it first.
  log_voice_diag(state.clock, "voice_leave_applied", diag()
                                                         .set("channel_id", departure->place.channel_id)
                                                         .set("server_id", departure->place.server_id)
                                                         .set("rows_deleted", departure->rows_deleted));
}

// An update that matches no row is not an error, so for a user outside voice the write succeeds
// and the empty read-back ends the call without an announcement.
void handle_voice_state_update(const AppState& state, std::string_view user_id, bool self_mute, bool self_deaf) {
  if (!batched_write(*state.db, "UPDATE voice_states SET self_mute = ?, self_deaf = ? WHERE user_id = ?", self_mute,
                         self_deaf, user_id)) {
    return;
  }
  // Read back because the announcement needs the whole state, while the request brings only the
  // two flags.
  auto states = query_voice_states(*state.db, "WHERE vs.user_id = ?", user_id);
  if (!states || states->empty()) return;
  broadcast_voice_state_updated(state, std::move(states->front()));
}

}  // namespace tovik::voice
