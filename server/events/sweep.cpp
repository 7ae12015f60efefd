/*
 * Moves scheduled events along as time passes: it reminds interested users, cancels events that
 * were never started and completes those that are over. Each step selects its rows by comparing
 * stored timestamps as text, then handles them one by one, so a failure with one event does not
 * stop the others. The rows' own status and reminded columns are the only memory between passes.
 */
#include "server/events/sweep.hpp"

#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include "server/db/pool.hpp"
#include "server/db/rows.hpp"
#include "server/events/records.hpp"

namespace tovik::events {
namespace {

using namespace std::chrono_literals;

constexpr auto reminder_lead = 600s;
constexpr auto missed_start_limit = 28800s;

// The window excludes now and includes its far end: at 12:00 an event starting at 12:10 is due,
// one starting at 12:00 is not.
void remind_upcoming(const AppState& state, const std::string& now_text, const std::string& soon_text) {
  auto due = state.db->query_all<std::string, std::string, std::string, std::string, std::optional<std::string>>(
      "SELECT id, name, starts_at, server_id, channel_id FROM scheduled_events WHERE status = 'scheduled' "
      "AND reminded = 0 AND starts_at > ? AND starts_at <= ?",
      now_text, soon_text);
  if (!due) return;
  for (auto& [id, name, starts_at, server_id, channel_id] : *due) {
    const model::WsServerMessage reminder{model::ws_server::ScheduledEventReminder{id, name, db::parse_dt(starts_at)}};
    // Skipping the update keeps reminded at 0, so the event is selected again while its start is
    // still ahead. The strings may be moved out here because only `id` is needed afterwards.
    if (!notify_interested(state, id, EventPlace{std::move(server_id), std::move(channel_id)}, reminder)) continue;
    (void)state.db->execute("UPDATE scheduled_events SET reminded = 1 WHERE id = ?", id);
  }
}

// Moves every event matching `condition` (one "?" bound to `bound`) to `status` and announces each.
void transition_and_broadcast(const AppState& state, std::string_view condition, const std::string& bound,
                              std::string_view status) {
  // Read without counts; the interest count is filled in below for the events that do change.
  auto events = query_events(
      *state.db, false, "SELECT " + std::string(db::event_columns) + " FROM scheduled_events WHERE " + std::string(condition),
      bound);
  if (!events) return;
  for (auto& event : *events) {
    // Without the status change there is no announcement, and the row still matches the condition
    // at the next pass.
    if (!state.db->execute("UPDATE scheduled_events SET status = ? WHERE id = ?", status, event.id)) continue;
    event.status = std::string(status);
    // Counts everyone's marks, since one message serves the whole audience; a failed count is sent
    // as 0.
    event.interested_count =
        state.db->query_one<std::int64_t>("SELECT COUNT(*) FROM event_rsvps WHERE event_id = ?", event.id).value_or(0);
    // Copied out before the event is moved into the message on the next line.
    const EventPlace place = EventPlace::of(event);
    broadcast_event(state, place, model::ws_server::ScheduledEventUpdated{event.server_id, std::move(event)});
  }
}

}  // namespace

void sweep_scheduled_events(const AppState& state, Timestamp now) {
  const std::string now_text = format_stored_timestamp(now);
  remind_upcoming(state, now_text, format_stored_timestamp(now + reminder_lead));
  // At 20:00 the bound is 12:00: a scheduled event that began at 11:59 is canceled, one that began
  // at 12:00 exactly waits.
  transition_and_broadcast(state, "status = 'scheduled' AND starts_at < ?",
                           format_stored_timestamp(now - missed_start_limit), "canceled");
  // Active events without an end time are not touched here.
  transition_and_broadcast(state, "status = 'active' AND ends_at IS NOT NULL AND ends_at <= ?", now_text,
                           "completed");
}

}  // namespace tovik::events
