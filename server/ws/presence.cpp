/*
 * Turns the broker's status snapshots into presence and activity frames. A join works in both
 * directions: the newcomer's status goes to the server's other members, then his co-members, read
 * from the database, are looked up in the broker and their statuses go to him. A frame for an
 * audience is serialised once for all its recipients.
 */
#include "server/ws/presence.hpp"

#include <utility>

#include "server/base/log.hpp"
#include "server/db/user_summaries.hpp"
#include "server/ws/broker.hpp"
#include "shared/model/ws_server.hpp"

namespace tovik::ws {

void send_co_member_statuses(const AppState& state, std::string_view user_id) {
  auto co_members = db::load_co_members(*state.db, user_id);
  // Nothing is sent after a failed read, since an empty bulk would tell the client that nobody is
  // online.
  if (!co_members) {
    log::error("failed to load co-members of user {} for their statuses: {}", user_id, co_members.error().message);
    return;
  }
  auto& broker = *state.broker;
  auto snapshot = broker.statuses_of(*co_members);
  broker.send_to_user(user_id, model::WsServerMessage(model::ws_server::PresenceBulk{std::move(snapshot.presences)}));
  if (!snapshot.activities.empty()) {
    broker.send_to_user(user_id, model::WsServerMessage(model::ws_server::ActivityBulk{std::move(snapshot.activities)}));
  }
}

void announce_status_to(const AppState& state, std::string_view user_id, IdList audience) {
  auto& broker = *state.broker;
  auto own = broker.statuses_of(IdList{user_id});
  // The snapshot leaves offline users out, so no entry for this one means that he is offline.
  if (own.presences.empty() || audience.empty()) return;
  // Each member's lane keeps the two frames in this order.
  broker.send_frame_to_users(audience, serialize_frame(model::WsServerMessage(
                                           model::ws_server::PresenceUpdate{std::move(own.presences.front())})));
  if (!own.activities.empty()) {
    // This is the list's last use, so it can be moved; the presence frame above needed a copy.
    broker.send_frame_to_users(std::move(audience),
                               serialize_frame(model::WsServerMessage(
                                   model::ws_server::ActivityUpdate{std::move(own.activities.front())})));
  }
}

void announce_offline(const AppState& state, std::string_view user_id, IdList audience) {
  // Both frames are built from the id alone, whatever the broker still holds for the user.
  const auto offline = serialize_frame(model::WsServerMessage(
      model::ws_server::PresenceUpdate{{std::string(user_id), model::PresenceStatus::offline}}));
  const auto cleared = serialize_frame(model::WsServerMessage(model::ws_server::ActivityClear{std::string(user_id)}));
  // Each member's lane keeps his two frames in this order.
  state.broker->send_frame_to_users(audience, offline);
  state.broker->send_frame_to_users(std::move(audience), cleared);
}

void share_statuses_on_join(const AppState& state, std::string_view server_id, std::string_view user_id) {
  auto& broker = *state.broker;
  if (!broker.is_connected(user_id)) return;
  IdList members;
  for (const auto& member : broker.get_server_members(server_id)) {
    if (member != user_id) members.push_back(member);
  }
  announce_status_to(state, user_id, std::move(members));
  // This runs even when nothing was announced: a user who appears offline still learns the others'
  // statuses.
  send_co_member_statuses(state, user_id);
}

}  // namespace tovik::ws
