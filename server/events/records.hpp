#pragma once

// Scheduled events as stored, and how their notices reach people. The event routes and the
// housekeeping sweep share these; nothing here answers HTTP.
//
//   auto event = events::load_event(*state.db, event_id, caller.user_id);   // record for the caller
//   if (!event) return database_error();
//   if (!*event) return not_found("Event not found");
//   events::broadcast_event(state, EventPlace::of(**event),
//                           model::ws_server::ScheduledEventUpdated{(*event)->server_id, **event});
//
// Times: every instant written or bound by this module is format_stored_timestamp's text (UTC,
// "+00:00"), so that the database compares starts_at and ends_at correctly as text. Records are read
// with db::event_columns and db::event_from_row.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/base/app_state.hpp"
#include "server/db/pool.hpp"
#include "server/db/rows.hpp"
#include "shared/model/community.hpp"
#include "shared/model/ws_server.hpp"

namespace tovik::events {

// "SELECT " db::event_columns ", <interest marks>, <marks of the user bound first> FROM
// scheduled_events e": append the WHERE clause; the user id binds before its parameters.
extern const std::string counted_event_select;

// The events of `sql`, whose columns are db::event_columns, then (when `counted`) the number of the
// event's interest marks and the number of the record's user's marks; otherwise the counts stay 0.
template <class... Args>
db::Result<std::vector<model::ScheduledEvent>> query_events(db::Pool& pool, bool counted, std::string_view sql,
                                                            const Args&... args) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(std::move(conn.error()));
  auto stmt = conn->query(sql, args...);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  std::vector<model::ScheduledEvent> events;
  while (true) {
    auto more = stmt->step();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return events;
    model::ScheduledEvent event = db::event_from_row(*stmt);
    if (counted) {
      event.interested_count = stmt->template get<std::int64_t>(13);
      event.im_interested = stmt->template get<std::int64_t>(14) > 0;
    }
    events.push_back(std::move(event));
  }
}

// The event with its interest count and whether `user_id` marked interest; nothing when no such event.
db::Result<std::optional<model::ScheduledEvent>> load_event(db::Pool& pool, std::string_view event_id,
                                                            std::string_view user_id);

// Where an event's notices go: the whole server, or only those who may view its voice channel.
struct EventPlace {
  std::string server_id;
  std::optional<std::string> channel_id;

  static EventPlace of(const model::ScheduledEvent& event) { return {event.server_id, event.channel_id}; }
};

// To every connected member of the server for an event without a channel; otherwise to the connected
// members who hold VIEW_CHANNEL on it.
void broadcast_event(const AppState& state, const EventPlace& place, const model::WsServerMessage& message);

// The users who marked interest in the event and may still hear of it: members of its server (the
// owner counts as one) and, for an event in a channel, holders of VIEW_CHANNEL there.
db::Result<std::vector<std::string>> interested_audience(const AppState& state, std::string_view event_id,
                                                         const EventPlace& place);

// Sends the message on every connection of each user of interested_audience. False when the list of
// interested users could not be read (nobody was told).
bool notify_interested(const AppState& state, std::string_view event_id, const EventPlace& place,
                       const model::WsServerMessage& message);

}  // namespace tovik::events
