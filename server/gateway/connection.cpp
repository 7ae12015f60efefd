/*
 * Carries a gateway connection from the token in its first frame to the clean-up after its end.
 * The start registers the connection with the broker first, then settles subscriptions and
 * presence, and queues the snapshots last, so each later step already has a registered connection
 * to send to. The steps share the broker, which holds connections, subscriptions and presence, and
 * the database, which supplies memberships, the stored status and visible channels. A failed read
 * during the start costs the user a snapshot or his subscriptions but does not stop the
 * connection. The end runs the other way round: the connection is removed before subscriptions,
 * calls and presence are cleaned up, and the user may reconnect between any two of those steps.
 */
#include "server/gateway/connection.hpp"

#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "server/auth/middleware.hpp"
#include "server/base/log.hpp"
#include "server/db/permissions.hpp"
#include "server/db/pool.hpp"
#include "server/db/user_summaries.hpp"
#include "server/gateway/dm_calls.hpp"
#include "server/gateway/duplicate_keys.hpp"
#include "server/voice/diag.hpp"
#include "server/voice/leave.hpp"
#include "server/voice/records.hpp"
#include "server/ws/presence.hpp"
#include "server/ws/subscriptions.hpp"
#include "server/ws/visibility_sync.hpp"
#include "shared/json/value.hpp"
#include "shared/model/enums.hpp"
#include "shared/model/ws_server.hpp"
#include "shared/time.hpp"

namespace tovik::gateway {

std::atomic<std::uint64_t> NEXT_WS_CONN_ID{1};

namespace {

using voice::log_voice_diag;

// The first frame must be one object; a key given twice anywhere makes it unreadable.
std::optional<std::string> read_auth_token(std::string_view text) {
  // This is checked on the raw text, before parsing, because a parsed object may no longer show
  // that a key was given twice.
  if (has_duplicate_keys(text)) return std::nullopt;
  auto parsed = json::parse_value(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto& frame = parsed->get_object();
  // A missing key gives a null pointer, so both pointers are tested before use. Keys other than
  // "type" and "data" are ignored.
  const auto* type = frame.if_contains("type");
  const auto* data = frame.if_contains("data");
  if (type == nullptr || !type->is_string() || type->get_string() != "auth") return std::nullopt;
  if (data == nullptr || !data->is_object()) return std::nullopt;
  const auto* token = data->get_object().if_contains("token");
  if (token == nullptr || !token->is_string()) return std::nullopt;
  return std::string(token->get_string());
}

// The result has two layers: the outer one is empty when the read failed, the inner one when there
// is no such user.
model::PresenceStatus stored_presence(db::Pool& pool, std::string_view user_id) {
  auto status = pool.query_optional<std::string>("SELECT status FROM users WHERE id = ?", user_id);
  // No row, a failed read or an unknown word: online.
  if (!status || !*status) return model::PresenceStatus::online;
  return model::from_wire<model::PresenceStatus>(**status).value_or(model::PresenceStatus::online);
}

// The message is serialized once and the same frame goes to the co-members and to the user
// himself. The id list is consumed by the first send.
void announce_presence(const AppState& state, std::string_view user_id, model::PresenceStatus status,
                       IdList co_members) {
  const auto frame = ws::serialize_frame(
      model::WsServerMessage(model::ws_server::PresenceUpdate{{std::string(user_id), status}}));
  state.broker->send_frame_to_users(std::move(co_members), frame);
  state.broker->send_frame_to_user(user_id, frame);
}

// A failed read and an empty list both send nothing, so the client never gets an empty bulk frame
// from here.
void send_voice_snapshot(const AppState& state, std::string_view user_id, const ws::IdSet& visible) {
  auto states = voice::visible_voice_states(*state.db, user_id, visible);
  if (!states || states->empty()) return;
  state.broker->send_to_user(user_id, model::WsServerMessage(model::ws_server::VoiceStatesBulk{std::move(*states)}));
}

void send_stream_snapshot(const AppState& state, std::string_view user_id, const ws::IdSet& visible) {
  auto streams = voice::visible_streams(*state.db, user_id, visible);
  if (!streams || streams->empty()) return;
  state.broker->send_to_user(user_id,
                             model::WsServerMessage(model::ws_server::StreamPresenceBulk{std::move(*streams)}));
}

// Subscriptions of a user who is connected again while his previous connection is being cleaned up.
void reconcile_after_reconnection(const AppState& state, std::string_view user_id) {
  if (auto reconciled = ws::reconcile_user_subscriptions(state, user_id); !reconciled) {
    log::error("failed to reconcile subscriptions for user {}: {}", user_id, reconciled.error());
    // If the right set cannot be worked out, the user is left with no subscriptions rather than
    // with ones that may no longer match what he may see.
    state.broker->unsubscribe_all_for_user(user_id);
  }
}

// The channels the user may view across all his servers.
std::expected<ws::IdSet, std::string> load_visible_server_channels(const AppState& state, std::string_view user_id) {
  // It is all or nothing: if the second of three servers fails, the third is not asked and the
  // caller gets the error, not the first server's channels alone.
  auto servers = state.db->query_all<std::string>("SELECT server_id FROM memberships WHERE user_id = ?", user_id);
  if (!servers) return std::unexpected("failed to load memberships: " + servers.error().message);
  ws::IdSet visible;
  for (const auto& server_id : *servers) {
    auto channels = db::get_visible_channels(*state.db, user_id, server_id);
    if (!channels) return std::unexpected("failed to load visible channels for server " + server_id);
    visible.insert(channels->begin(), channels->end());
  }
  return visible;
}

}  // namespace

// Gives the value before the increment, so the first id is 1 and the next 2. Relaxed order is
// enough because the ids only have to differ; no other data is published through the counter.
std::uint64_t take_connection_id() { return NEXT_WS_CONN_ID.fetch_add(1, std::memory_order_relaxed); }

std::optional<Identity> authenticate(const AppState& state, std::string_view first_frame) {
  const auto token = read_auth_token(first_frame);
  if (!token) return std::nullopt;
  // A frame that cannot be read and a token that is refused give the same empty result, so the
  // caller cannot tell them apart.
  auto user = auth::authenticate_token(state, *token);
  if (!user) return std::nullopt;
  return Identity{std::move(user->user_id), std::move(user->username)};
}

StartedConnection start_connection(std::shared_ptr<const AppState> state, Identity identity,
                                   std::uint64_t connection_id, const std::function<void(ws::FrameReceiver)>& hand_over) {
  auto& broker = *state->broker;
  const std::string& user_id = identity.user_id;
  // Registration comes first: what the steps below send to the user is queued for this connection
  // too, and the receiver handed over here already belongs to it.
  auto registered = broker.add_connection(user_id);
  if (hand_over) hand_over(std::move(registered.receiver));

  if (auto reconciled = ws::reconcile_user_subscriptions(*state, user_id); !reconciled) {
    log::error("failed to reconcile subscriptions for user {}: {}", user_id, reconciled.error());
    broker.unsubscribe_all_for_user(user_id);
  }

  // The stored status applies even when the co-members cannot be loaded: a user who chose to
  // appear offline must never be shown online.
  auto co_members = db::load_co_members(*state->db, user_id);
  // Declared outside the branch because its two halves are sent at different times: presences now,
  // activities only after the user's own announcement.
  ws::ConnectionBroker::StatusSnapshot snapshot;
  if (co_members) {
    // Taken before the user's own status is set below, so the bulk frame shows the co-members as
    // they were before his arrival is announced.
    snapshot = broker.statuses_of(*co_members);
    broker.send_to_user(user_id, model::WsServerMessage(model::ws_server::PresenceBulk{std::move(snapshot.presences)}));
  }
  const auto status = stored_presence(*state->db, user_id);
  broker.set_presence(user_id, status);
  if (co_members) {
    // The user gets his own announcement before the activities.
    announce_presence(*state, user_id, status, std::move(*co_members));
    if (!snapshot.activities.empty()) {
      broker.send_to_user(user_id, model::WsServerMessage(model::ws_server::ActivityBulk{std::move(snapshot.activities)}));
    }
  }

  auto visible = load_visible_server_channels(*state, user_id);
  // Only logged: the connection still starts, but without the voice and stream snapshots.
  if (!visible) {
    log::error("failed to load visible channels for user {}: {}", user_id, visible.error());
  }
  log_voice_diag(state->clock, "ws_authenticated",
                 json::Object().set("ws_conn_id", connection_id).set("user_id", user_id));
  if (visible && !visible->empty()) {
    send_voice_snapshot(*state, user_id, *visible);
    send_stream_snapshot(*state, user_id, *visible);
  }

  // From here on `state` and `identity` are moved from, so `user_id`, which refers into
  // `identity`, must not be used any more. The sender is copied and the receiver moved; after a
  // hand-over the receiver was already given away above.
  ConnectionContext context{std::move(state), std::move(identity.user_id), std::move(identity.username),
                            registered.sender, connection_id};
  return StartedConnection{std::move(context), std::move(registered.receiver)};
}

ws::RemovedConnection end_connection(const ConnectionContext& connection, std::string_view reason) {
  const AppState& state = *connection.state;
  const std::string& user_id = connection.user_id;
  log_voice_diag(state.clock, "ws_read_loop_ended", json::Object()
                                                        .set("ws_conn_id", connection.connection_id)
                                                        .set("user_id", user_id)
                                                        .set("reason", reason));
  // Removal goes by user and sender together, so other connections of the same user stay
  // registered.
  const auto removed = state.broker->remove_connection(user_id, connection.sender);
  log_voice_diag(state.clock, "ws_connection_removed", json::Object()
                                                           .set("ws_conn_id", connection.connection_id)
                                                           .set("user_id", user_id)
                                                           .set("was_last", removed.was_last));
  if (removed) clean_up_after_last_connection(state, user_id);
  return removed;
}

void clean_up_after_last_connection(const AppState& state, std::string_view user_id) {
  // Runs before the check whether the user is back. A connection made just before this line can
  // lose its subscriptions here, which is why the branches below reconcile them instead of merely
  // returning.
  state.broker->unsubscribe_all_for_user(user_id);
  end_dm_calls_of_departed_user(state, user_id);
  // A new connection of the user may have started meanwhile: it keeps his subscriptions and is
  // not announced offline.
  if (state.broker->is_connected(user_id)) {
    reconcile_after_reconnection(state, user_id);
    return;
  }
  auto co_members = db::load_co_members(*state.db, user_id);
  // Asked a second time because loading the co-members goes to the database, and the user may have
  // reconnected during that read.
  if (state.broker->is_connected(user_id)) {
    reconcile_after_reconnection(state, user_id);
    return;
  }
  // When the co-members could not be loaded there is nobody to address, and no offline
  // announcement is made.
  if (co_members) ws::announce_offline(state, user_id, std::move(*co_members));
}

void end_grace_period(const AppState& state, std::string_view user_id, std::uint64_t disconnect_generation) {
  voice::clean_up_after_grace(state, user_id, disconnect_generation);
}

}  // namespace tovik::gateway
