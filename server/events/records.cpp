/*
 * Reads scheduled events with their interest counts and decides who hears about them. An
 * EventPlace steers both ways of telling people: broadcast_event addresses the server or the
 * channel's viewers, while notify_interested first reads the users who marked interest and then
 * sends to each of them. Neither reports whether a message reached anyone.
 */
#include "server/events/records.hpp"

#include <utility>

#include "server/db/permissions.hpp"
#include "server/ws/broker.hpp"
#include "server/ws/visibility_sync.hpp"

namespace tovik::events {

// Counting in subqueries keeps one row per event, so an event without marks still comes back, with
// both counts 0.
const std::string counted_event_select =
    "SELECT " + std::string(db::event_columns) +
    ", (SELECT COUNT(*) FROM event_rsvps r WHERE r.event_id = e.id), "
    "(SELECT COUNT(*) FROM event_rsvps r WHERE r.event_id = e.id AND r.user_id = ?) FROM scheduled_events e";

db::Result<std::optional<model::ScheduledEvent>> load_event(db::Pool& pool, std::string_view event_id,
                                                            std::string_view user_id) {
  // The user id goes first because its placeholder stands in the select list, ahead of the WHERE
  // clause.
  auto events = query_events(pool, true, counted_event_select + " WHERE e.id = ?", user_id, event_id);
  if (!events) return std::unexpected(std::move(events.error()));
  if (events->empty()) return std::nullopt;
  return std::move(events->front());
}

void broadcast_event(const AppState& state, const EventPlace& place, const model::WsServerMessage& message) {
  if (place.channel_id) {
    ws::send_to_channel_visible_members(state, place.server_id, *place.channel_id, message);
  } else {
    state.broker->broadcast_to_server(place.server_id, message);
  }
}

db::Result<std::vector<std::string>> interested_audience(const AppState& state, std::string_view event_id,
                                                         const EventPlace& place) {
  // The owner is matched through servers, so an owner without a memberships row is still included.
  auto members = state.db->query_all<std::string>(
      "SELECT r.user_id FROM event_rsvps r WHERE r.event_id = ?1 AND ("
      "EXISTS (SELECT 1 FROM memberships m WHERE m.user_id = r.user_id AND m.server_id = ?2) "
      "OR r.user_id = (SELECT owner_id FROM servers WHERE id = ?2))",
      event_id, place.server_id);
  // A failed read leaves here too, with its error; without a channel the member list is already
  // the answer.
  if (!members || !place.channel_id) return members;
  std::vector<std::string> viewers;
  for (auto& user_id : *members) {
    // One permission check per user; whoever does not pass is left out, and the call still
    // succeeds.
    if (db::require_channel_permission(*state.db, user_id, place.server_id, *place.channel_id, db::VIEW_CHANNEL)) {
      viewers.push_back(std::move(user_id));
    }
  }
  return viewers;
}

bool notify_interested(const AppState& state, std::string_view event_id, const EventPlace& place,
                       const model::WsServerMessage& message) {
  auto audience = interested_audience(state, event_id, place);
  // Only a failed read gives false. An empty audience gives true, so the sweep marks such an event
  // as reminded.
  if (!audience) return false;
  for (const auto& user_id : *audience) state.broker->send_to_user(user_id, message);
  return true;
}

}  // namespace tovik::events
