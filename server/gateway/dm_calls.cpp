/*
 * Runs one-to-one calls in direct message conversations: starting, accepting, rejecting, ending
 * and failing them. The calls live in the broker's registry, keyed by conversation, and a call is
 * pending until it is accepted. Handlers copy the call into a snapshot, do their checks and slow
 * work on that copy, and then change the registry only if it still holds the same call. Whoever
 * makes that change sends the resulting frames; a handler that comes too late sends none, or just
 * a refusal to its own user. Both participants get access to the media room only once the
 * acceptance has been recorded.
 */
#include "server/gateway/dm_calls.hpp"

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "server/base/log.hpp"
#include "server/db/pool.hpp"
#include "server/db/user_summaries.hpp"
#include "server/voice/media.hpp"
#include "server/ws/broker.hpp"
#include "server/ws/dm_call_registry.hpp"
#include "server/ws/error_frames.hpp"
#include "shared/model/ws_server.hpp"

namespace tovik::gateway {

namespace {

namespace server = model::ws_server;

// The parameters are the conversation, then the caller twice. A missing conversation, a blocked
// one and one the caller does not belong to all give no row, so he gets the same refusal for each.
constexpr std::string_view conversation_of_member_sql =
    "SELECT user1_id, user2_id FROM dm_channels\n"
    "WHERE id = ? AND status != 'blocked' AND (user1_id = ? OR user2_id = ?)";

// A friendship is stored with one user in each column, so both directions are matched. The
// parameters are therefore caller, callee, callee, caller.
constexpr std::string_view friendship_count_sql =
    "SELECT COUNT(*) FROM friendships\n"
    "WHERE status = 'accepted'\n"
    "AND ((user_id = ? AND friend_id = ?) OR (user_id = ? AND friend_id = ?))";

constexpr std::string_view not_authorized_text = "Not authorized for this call";

// Holds views only, which is fine for the string literals below; the text is copied into the frame
// when it is sent.
struct Refusal {
  std::string_view code;
  std::string_view text;
};

constexpr Refusal dm_channel_not_found{"dm_channel_not_found", "DM channel not found"};
constexpr Refusal not_friends{"not_friends", "You can only call friends"};
constexpr Refusal call_already_in_progress{"call_already_in_progress", "Call already in progress"};
constexpr Refusal caller_busy{"caller_busy", "You are already in another call"};
constexpr Refusal callee_offline{"callee_offline", "The other user is offline"};
constexpr Refusal callee_busy{"callee_busy", "The other user is already in another call"};
constexpr Refusal start_database_error{"database_error", "Failed to start DM call"};
constexpr Refusal no_pending_call{"no_pending_call", "No pending call"};
constexpr Refusal not_authorized{"not_authorized", not_authorized_text};
constexpr Refusal call_already_active{"call_already_active", "Call already active"};
constexpr Refusal voice_not_configured{"voice_not_configured", "Voice is not configured"};
constexpr Refusal call_not_available{"call_not_available", "Call is no longer available"};
constexpr Refusal peer_connect_failed{"peer_connect_failed", "Call connection failed"};

// The participants of one call as a handler saw it, so that a later removal takes only that call
// and not one started in the same conversation since.
struct CallSnapshot {
  std::string caller_id;
  std::string callee_id;
  // Tells two calls between the same people apart. If A calls B at second 10, the call ends and A
  // calls again at second 25, the ids match but the start times do not.
  ws::ConnectionBroker::Clock::time_point started_at;
  std::optional<ws::WsSender> caller_connection;
  std::optional<ws::WsSender> callee_connection;
  bool accepted = false;

  static CallSnapshot of(const ws::DmCallState& call) {
    return {call.caller_id, call.callee_id, call.started_at, call.caller_connection, call.callee_connection,
            call.accepted};
  }
  // The accepted flag and the connections are left out on purpose: a call accepted since the
  // snapshot is still the same call. A handler that needs it to be pending must test that itself,
  // as the reject handler does.
  bool same_call(const ws::DmCallState& call) const {
    return call.caller_id == caller_id && call.callee_id == callee_id && call.started_at == started_at;
  }
  bool has_participant(std::string_view user_id) const { return user_id == caller_id || user_id == callee_id; }
  // The other participant's id and the connection stored for him.
  std::pair<std::string, std::optional<ws::WsSender>> other_than(std::string_view user_id) const {
    // Expects a participant: for any other id it would give the caller. The handlers check
    // has_participant first, and the clean-up of a departed user collects only calls he takes part
    // in.
    if (user_id == caller_id) return {callee_id, callee_connection};
    return {caller_id, caller_connection};
  }
};

std::optional<CallSnapshot> find_call(const AppState& state, std::string_view dm_channel_id) {
  // The snapshot is a copy, so it does not follow later changes to the call. What was read from it
  // has to be checked again when the registry is changed.
  const auto call = state.broker->dm_calls().get(dm_channel_id);
  if (!call) return std::nullopt;
  return CallSnapshot::of(**call);
}

// Removes the conversation's call only while it is still the one the snapshot saw.
bool remove_same_call(const AppState& state, std::string_view dm_channel_id, const CallSnapshot& seen) {
  // The comparison runs inside the removal, so no other call can take the entry's place between
  // the two.
  return state.broker->dm_calls()
      .remove_if(dm_channel_id, [&](const ws::DmCallState& call) { return seen.same_call(call); })
      .has_value();
}

void send_dm_call_failed(const AppState& state, std::string_view user_id, const std::optional<ws::WsSender>& connection,
                         std::string_view dm_channel_id, Refusal refusal) {
  send_to_user_or_session(state, user_id, connection,
                          model::WsServerMessage(server::DmCallFailed{
                              std::string(dm_channel_id), std::string(refusal.code), std::string(refusal.text)}));
}

// Returns nothing, so that a handler can refuse and leave in one return statement. The answer is
// aimed at the connection that asked.
void refuse(const ConnectionContext& connection, std::string_view dm_channel_id, Refusal refusal) {
  send_dm_call_failed(*connection.state, connection.user_id, connection.sender, dm_channel_id, refusal);
}

// Ends the call for both participants with a failure. Only the removal of the call the snapshot saw
// reports: when somebody else ended it first, he has told them already.
void fail_dm_call_for_participants(const AppState& state, std::string_view dm_channel_id, const CallSnapshot& call,
                                   Refusal refusal) {
  if (!remove_same_call(state, dm_channel_id, call)) return;
  send_dm_call_failed(state, call.caller_id, call.caller_connection, dm_channel_id, refusal);
  // If both ids were the same user, he would be told once, not twice.
  if (call.callee_id != call.caller_id) {
    send_dm_call_failed(state, call.callee_id, call.callee_connection, dm_channel_id, refusal);
  }
}

std::string display_name_or_unknown(const AppState& state, std::string_view user_id) {
  // There are three layers: the read may fail, the row may be missing and the name may be NULL.
  // Each gives "Unknown", so a missing name never stops a call from connecting.
  auto row = state.db->query_optional<std::optional<std::string>>("SELECT display_name FROM users WHERE id = ?",
                                                                   user_id);
  if (row && *row && **row) return ***row;
  return "Unknown";
}

// Takes the access by value and moves its parts out, since each participant gets a frame with the
// access issued to him alone.
server::DmCallAccepted accepted_frame(std::string_view dm_channel_id, model::VoiceTokenResponse access) {
  return server::DmCallAccepted{std::string(dm_channel_id), std::move(access.token), std::move(access.url),
                                std::move(access.e2ee_key), std::move(access.ice_servers)};
}

void send_not_authorized_error(const ConnectionContext& connection) {
  ws::send_error(connection.sender, not_authorized_text);
}

}  // namespace

void send_to_user_or_session(const AppState& state, std::string_view user_id,
                             const std::optional<ws::WsSender>& connection, const model::WsServerMessage& message) {
  // With a known connection, the broker is asked to use it or else fall back to the user. Without
  // one, such as for a callee who has not accepted yet, the message goes to the user.
  if (connection) {
    state.broker->send_to_connection_or_user(*connection, user_id, message);
    return;
  }
  state.broker->send_to_user(user_id, message);
}

// The checks run from the conversation and the friendship to the media server and then to who is
// free, and the first that fails names the refusal. Nothing is registered before all of them pass,
// so a refusal needs no undoing.
void handle_dm_call_start(const ConnectionContext& connection, const model::ws_client::DmCallStart& message) {
  const AppState& state = *connection.state;
  const std::string& caller = connection.user_id;
  const std::string& dm = message.dm_channel_id;

  const auto members = state.db->query_optional<std::string, std::string>(conversation_of_member_sql, dm, caller, caller);
  if (!members || !*members) return refuse(connection, dm, dm_channel_not_found);
  const auto& [user1, user2] = **members;
  // The caller is one of the two members, as the query requires, so the callee is the other: for
  // the pair (A, B), A calls B and B calls A.
  const std::string callee = user1 == caller ? user2 : user1;

  const auto friendships = state.db->query_one<std::int64_t>(friendship_count_sql, caller, callee, callee, caller);
  // A failed read counts as no friendship, so the call is refused rather than let through.
  if (!friendships || *friendships < 1) return refuse(connection, dm, not_friends);
  // Without a media server the call could never connect: the caller hears so at once, nobody rings.
  if (!voice::media_server(state)) return refuse(connection, dm, voice_not_configured);

  if (state.broker->dm_calls().get(dm)) return refuse(connection, dm, call_already_in_progress);
  if (state.broker->dm_calls().in_other_call(caller, dm)) return refuse(connection, dm, caller_busy);
  if (!state.broker->is_connected(callee)) return refuse(connection, dm, callee_offline);
  if (state.broker->dm_calls().in_other_call(callee, dm)) return refuse(connection, dm, callee_busy);

  // Loaded before the call is registered. A failed read here leaves no pending call behind that
  // the callee was never told about.
  auto summary = db::load_user_summary(*state.db, caller);
  if (!summary || !*summary) return refuse(connection, dm, start_database_error);

  // The busy checks above name the refusal; this one, under the broker's insert lock, is what keeps
  // anybody from being in two calls when starts race.
  const auto started = state.broker->dm_calls().start(
      dm, ws::DmCallState{caller, callee, state.clock.monotonic(), connection.sender, std::nullopt, false});
  // The registry can still answer that somebody is busy although the checks above passed, because
  // another start may have come in since. Those cases get the same refusals as the checks.
  switch (started) {
    case ws::DmCallRegistry::CallStart::started: break;
    case ws::DmCallRegistry::CallStart::call_exists: return refuse(connection, dm, call_already_in_progress);
    case ws::DmCallRegistry::CallStart::caller_busy: return refuse(connection, dm, caller_busy);
    case ws::DmCallRegistry::CallStart::callee_busy: return refuse(connection, dm, callee_busy);
  }

  // The callee is rung as a user because no connection of his is tied to the call yet; the one he
  // accepts on is stored later. The caller's confirmation goes to the connection that started the
  // call.
  state.broker->send_to_user(callee, model::WsServerMessage(server::DmCallIncoming{dm, std::move(**summary)}));
  send_to_user_or_session(state, caller, connection.sender, model::WsServerMessage(server::DmCallStarted{dm}));
}

// The call is read, access is issued for both, and only then is it marked accepted. Issuing access
// reads the database and takes time, so the call is checked again at the moment of marking.
void handle_dm_call_accept(const ConnectionContext& connection, const model::ws_client::DmCallAccept& message) {
  const AppState& state = *connection.state;
  const std::string& callee = connection.user_id;
  const std::string& dm = message.dm_channel_id;

  auto call = find_call(state, dm);
  if (!call) return refuse(connection, dm, no_pending_call);
  // Only the callee may accept; the caller gets the same refusal as an outsider.
  if (call->callee_id != callee) return refuse(connection, dm, not_authorized);
  if (call->accepted) return refuse(connection, dm, call_already_active);
  // The failures below end the call for both; the callee is told on the connection accepting it.
  call->callee_connection = connection.sender;

  const auto media = voice::media_server(state);
  if (!media) return fail_dm_call_for_participants(state, dm, *call, voice_not_configured);

  // The room name comes from the conversation alone, and both accesses are issued for it, so the
  // two participants meet in the same room.
  const std::string room = voice::dm_call_room(dm);
  auto caller_access = voice::issue_room_access(state, *media, room, call->caller_id,
                                                display_name_or_unknown(state, call->caller_id));
  auto callee_access = voice::issue_room_access(state, *media, room, callee, display_name_or_unknown(state, callee));

  // Stays false if the callback leaves early or does not run, which is how the code below learns
  // that this acceptance came too late.
  bool took = false;
  std::optional<ws::WsSender> caller_connection;
  state.broker->dm_calls().update(dm, [&](ws::DmCallState& current) {
    // If the callee accepts on two devices at once, both may get this far with a pending snapshot.
    // The first sets the flag; the second finds it set, changes nothing and is refused below, and
    // its tokens are not sent.
    if (!call->same_call(current) || current.accepted) return;
    current.accepted = true;
    current.callee_connection = connection.sender;
    // Read from the live entry, not from the snapshot, so that the caller's frame goes to the
    // connection stored at the time of acceptance.
    caller_connection = current.caller_connection;
    took = true;
  });
  // Rejected, ended or timed out while the tokens were minted: the winner's outcome stands.
  if (!took) return refuse(connection, dm, call_not_available);

  send_to_user_or_session(state, call->caller_id, caller_connection,
                          model::WsServerMessage(accepted_frame(dm, std::move(caller_access))));
  send_to_user_or_session(state, callee, connection.sender,
                          model::WsServerMessage(accepted_frame(dm, std::move(callee_access))));
}

// Either participant may use this while the call is pending: the callee declines it, the caller
// takes it back. Only the other one is told.
void handle_dm_call_reject(const ConnectionContext& connection, const model::ws_client::DmCallReject& message) {
  const AppState& state = *connection.state;
  const std::string& dm = message.dm_channel_id;
  const auto call = find_call(state, dm);
  if (!call) return;
  if (!call->has_participant(connection.user_id)) return send_not_authorized_error(connection);
  // An active call is ended with "dm_call_end", never rejected.
  if (call->accepted) return;
  // The pending state is tested again inside the removal, because the call may have been accepted
  // since the snapshot. In that case nothing is removed or sent.
  const auto removed = state.broker->dm_calls().remove_if(
      dm, [&](const ws::DmCallState& current) { return call->same_call(current) && !current.accepted; });
  if (!removed) return;
  // Taken from the removed entry, which has the latest connections. While a call is pending no
  // callee connection is stored, so a caller's withdrawal reaches the callee as a user.
  const auto [other, other_connection] = CallSnapshot::of(*removed).other_than(connection.user_id);
  send_to_user_or_session(state, other, other_connection, model::WsServerMessage(server::DmCallRejected{dm}));
}

// Works on pending and active calls alike. Unlike a rejection, the removal does not look at the
// accepted flag, so an acceptance that slips in between does not keep the call alive.
void handle_dm_call_end(const ConnectionContext& connection, const model::ws_client::DmCallEnd& message) {
  const AppState& state = *connection.state;
  const std::string& dm = message.dm_channel_id;
  const auto call = find_call(state, dm);
  if (!call) return;
  if (!call->has_participant(connection.user_id)) return send_not_authorized_error(connection);
  const auto removed =
      state.broker->dm_calls().remove_if(dm, [&](const ws::DmCallState& current) { return call->same_call(current); });
  // When both hang up together, one removal finds the call and the other does not, so no second
  // "ended" frame is sent.
  if (!removed) return;
  const auto [other, other_connection] = CallSnapshot::of(*removed).other_than(connection.user_id);
  send_to_user_or_session(state, other, other_connection, model::WsServerMessage(server::DmCallEnded{dm}));
}

// One participant's failed connection ends the call for both, and both get the failure, including
// the one who reported it.
void handle_dm_call_connect_failed(const ConnectionContext& connection,
                                   const model::ws_client::DmCallConnectFailed& message) {
  const AppState& state = *connection.state;
  const std::string& dm = message.dm_channel_id;
  const auto call = find_call(state, dm);
  if (!call) return;
  if (!call->has_participant(connection.user_id)) return refuse(connection, dm, not_authorized);
  // The client's reason is written to the log only; the participants get the fixed text of the
  // refusal.
  log::error("dm call media connect failed for dm={} user={} reason={}", dm, connection.user_id, message.reason);
  fail_dm_call_for_participants(state, dm, *call, peer_connect_failed);
}

// Works in two passes: the walk only collects snapshots, and the removals follow once it is over,
// so the registry is not changed from inside its own iteration.
void end_dm_calls_of_departed_user(const AppState& state, std::string_view user_id) {
  struct Departed {
    std::string dm_channel_id;
    CallSnapshot call;
  };
  std::vector<Departed> calls;
  state.broker->dm_calls().for_each([&](const auto& dm_channel_id, const ws::DmCallState& call) {
    if (call.caller_id == user_id || call.callee_id == user_id) {
      calls.push_back({std::string(dm_channel_id), CallSnapshot::of(call)});
    }
  });
  for (const auto& [dm, call] : calls) {
    const auto removed =
        state.broker->dm_calls().remove_if(dm, [&](const ws::DmCallState& current) { return call.same_call(current); });
    // Somebody ended this call between the two passes. The remaining calls still have to be
    // handled, so the loop goes on.
    if (!removed) continue;
    const auto [other, other_connection] = CallSnapshot::of(*removed).other_than(user_id);
    send_to_user_or_session(state, other, other_connection, model::WsServerMessage(server::DmCallEnded{dm}));
  }
}

}  // namespace tovik::gateway
