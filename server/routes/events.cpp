/*
 * Serves the HTTP requests for a server's scheduled events and for members' RSVPs to them. A
 * handler settles access before it writes: the event or its location gives an EventPlace (server
 * plus optional channel), require_events_enabled checks membership and the server's switch, and
 * the place decides whether a right is looked up on the channel or on the server. Checked values
 * are then written to the database, and only after a successful write is the change broadcast to
 * that place. Helpers hand back a ready http::Response on refusal, which the handlers return as it
 * is. Nothing is kept between requests; the state lies in the database.
 */
#include "server/routes/events.hpp"

#include <array>
#include <utility>

#include "server/base/text.hpp"
#include "server/base/validation.hpp"
#include "server/db/permissions.hpp"
#include "server/db/pool.hpp"
#include "server/events/records.hpp"
#include "server/http/extract.hpp"
#include "server/http/refusal.hpp"
#include "shared/ids.hpp"
#include "shared/model/requests.hpp"

namespace tovik::routes::event_routes {
namespace {

using tovik::events::EventPlace;

// Limits the events of one server that are 'scheduled' or 'active' at the same time; completed and
// canceled ones do not count. With 99 open the next creation succeeds and makes 100, with 100 open
// it is answered with 409.
constexpr std::int64_t max_open_events = 100;
// The values an update may set. The SQL in insert_within_limit and list_events spells out
// 'scheduled' and 'active' itself, so a further status that should count as open has to be added
// there too.
constexpr std::array<std::string_view, 4> statuses{"scheduled", "active", "completed", "canceled"};

// The trimmed text, or nothing when it is absent or blank.
std::optional<std::string> trimmed_or_null(const std::optional<std::string>& text) {
  // Absent and blank input both become SQL NULL in the description and location columns, so no
  // empty text is stored there: "   " gives nothing, " Hall 2 " gives "Hall 2".
  if (!text) return std::nullopt;
  const std::string_view kept = text::trim_white_space(*text);
  if (kept.empty()) return std::nullopt;
  return std::string(kept);
}

// Unlike trimmed_or_null this can give an empty string. Both callers use it for the event name,
// after validation::validate_name has accepted that name.
std::string trimmed(std::string_view text) { return std::string(text::trim_white_space(text)); }

// The match is exact and case-sensitive: "active" passes, "Active" does not.
bool is_status(std::string_view text) {
  for (std::string_view status : statuses)
    if (text == status) return true;
  return false;
}

// Every time this code writes to the database goes through here, so that starts_at, ends_at and
// created_at share one format; list_events has the database sort on starts_at.
std::string stored(Timestamp instant) { return format_stored_timestamp(instant); }

// The caller's membership first, then the server's switch: 403 "Not a member of this server",
// 404 "Events are not enabled for this server" (also for a server row that is gone), 500.
std::optional<http::Response> require_events_enabled(const AppState& state, std::string_view user_id,
                                                     std::string_view server_id) {
  // Both answers come from one statement. Its two scalar subqueries give exactly one row even when
  // neither the membership nor the server exists, which is why query_one fits; COALESCE turns a
  // missing server row into 0, the same as switched off.
  auto row = state.db->query_one<std::int64_t, std::int64_t>(
      "SELECT (SELECT COUNT(*) FROM memberships WHERE user_id = ? AND server_id = ?), "
      "COALESCE((SELECT events_enabled FROM servers WHERE id = ?), 0)",
      user_id, server_id, server_id);
  if (!row) return http::database_error(row.error().message);
  const auto [memberships, enabled] = *row;
  // Membership is tested before the switch, so an outsider gets the same 403 whether events are
  // on, off or the server id is unknown.
  if (memberships == 0) return http::json_error(403, "Not a member of this server");
  if (enabled == 0) return http::json_error(404, "Events are not enabled for this server");
  return std::nullopt;
}

// The right on the event's channel when it has one, else on the server; any refusal is false.
bool has_event_perm(const AppState& state, std::string_view user_id, const EventPlace& place, db::Permissions mask) {
  // The check's reason is dropped here, so a failed lookup also reads as "no right" and the
  // callers answer 403 for it.
  if (place.channel_id)
    return db::require_channel_permission(*state.db, user_id, place.server_id, *place.channel_id, mask).has_value();
  return db::require_permission(*state.db, user_id, place.server_id, mask).has_value();
}

// MANAGE_EVENTS holders manage every event; its creator manages it while holding CREATE_EVENTS.
bool can_manage_event(const AppState& state, std::string_view user_id, const EventPlace& place,
                      std::string_view creator_id) {
  // The second lookup runs only for the creator. A creator who has since lost CREATE_EVENTS can no
  // longer change his own event unless he holds MANAGE_EVENTS.
  if (has_event_perm(state, user_id, place, db::MANAGE_EVENTS)) return true;
  return user_id == creator_id && has_event_perm(state, user_id, place, db::CREATE_EVENTS);
}

// The voice channel may be seen by the caller; the check's refusal otherwise.
db::Access<void> require_view(const AppState& state, std::string_view user_id, const EventPlace& place) {
  // An event without a channel has nothing more to hide than its server, and the callers check
  // membership themselves through require_events_enabled.
  if (!place.channel_id) return {};
  return db::require_channel_permission(*state.db, user_id, place.server_id, *place.channel_id, db::VIEW_CHANNEL);
}

// Server and channel of the event; 404 "Event not found".
std::expected<EventPlace, http::Response> event_context(const AppState& state, std::string_view event_id) {
  // No access is checked here: the server id has to be known before membership can be, so callers
  // follow up with require_events_enabled.
  auto row = state.db->query_optional<std::string, std::optional<std::string>>(
      "SELECT server_id, channel_id FROM scheduled_events WHERE id = ?", event_id);
  // The result has two layers: the outer one is empty when the query failed (500), the inner one
  // when no row matched (404). The outer must be tested first, since the next line dereferences
  // it.
  if (!row) return std::unexpected(http::database_error(row.error().message));
  if (!*row) return std::unexpected(http::json_error(404, "Event not found"));
  // Bound by reference so that the strings can be moved out of the row, which is not used
  // afterwards.
  auto& [server_id, channel_id] = **row;
  return EventPlace{std::move(server_id), std::move(channel_id)};
}

// What require_manageable read while checking rights. delete_event needs the place after the row
// is gone, to address its broadcast.
struct ManagedEvent {
  EventPlace place;
  std::string creator_id;
};

// The event, once the caller is found to be a member of a server with events on who may manage it.
std::expected<ManagedEvent, http::Response> require_manageable(const AppState& state, std::string_view user_id,
                                                               std::string_view event_id) {
  // The refusals come in a fixed order: unknown event 404, then not a member 403 or events
  // switched off 404, and last the missing right to manage 403.
  auto row = state.db->query_optional<std::string, std::string, std::optional<std::string>>(
      "SELECT server_id, creator_id, channel_id FROM scheduled_events WHERE id = ?", event_id);
  if (!row) return std::unexpected(http::database_error(row.error().message));
  if (!*row) return std::unexpected(http::json_error(404, "Event not found"));
  auto& [server_id, creator_id, channel_id] = **row;
  ManagedEvent event{EventPlace{std::move(server_id), std::move(channel_id)}, std::move(creator_id)};
  if (auto refused = require_events_enabled(state, user_id, event.place.server_id))
    return std::unexpected(std::move(*refused));
  if (!can_manage_event(state, user_id, event.place, event.creator_id))
    return std::unexpected(http::json_error(403, "Missing permission to manage this event"));
  return event;
}

// ---- creation ----

// The place of a new event from its location fields, in the order they are checked.
std::expected<EventPlace, http::Response> creation_place(const AppState& state, std::string_view server_id,
                                                         const model::CreateScheduledEventRequest& body) {
  // A channel_id sent with an external event is ignored: the place has no channel, so create_event
  // checks CREATE_EVENTS on the server and stores no channel.
  if (body.location_type == "external") {
    if (!trimmed_or_null(body.location))
      return std::unexpected(http::json_error(400, "A location is required for external events"));
    return EventPlace{std::string(server_id), std::nullopt};
  }
  if (body.location_type != "voice") return std::unexpected(http::json_error(400, "Invalid location type"));
  if (!body.channel_id) return std::unexpected(http::json_error(400, "A voice channel is required"));
  // All three conditions sit in one query, so an unknown channel, one of another server and one
  // that is not a voice channel count 0 alike and get the same 400. Without the server_id
  // condition an event could be tied to a foreign server's channel.
  auto voice = state.db->query_one<std::int64_t>(
      "SELECT COUNT(*) FROM channels WHERE id = ? AND server_id = ? AND channel_type = 'voice'", *body.channel_id,
      server_id);
  if (!voice) return std::unexpected(http::database_error(voice.error().message));
  if (*voice == 0) return std::unexpected(http::json_error(400, "Channel is not a voice channel in this server"));
  return EventPlace{std::string(server_id), *body.channel_id};
}

// The checked times of a new event: starts_at lies after the moment of the request, and ends_at,
// when present, lies after starts_at.
struct Schedule {
  Timestamp starts_at;
  std::optional<Timestamp> ends_at;
};

// The caller passes `now` in and also stores it as created_at, so a new event's start is later
// than its creation time.
std::expected<Schedule, http::Response> creation_schedule(const model::CreateScheduledEventRequest& body,
                                                          Timestamp now) {
  const auto starts_at = parse_timestamp(body.starts_at);
  if (!starts_at) return std::unexpected(http::json_error(400, "Invalid start time"));
  // A start exactly at `now` is refused as well.
  if (*starts_at <= now) return std::unexpected(http::json_error(400, "Start time must be in the future"));
  Schedule schedule{*starts_at, std::nullopt};
  // An empty string counts as no end time rather than as an invalid one. The end must be strictly
  // later: start 10:00 with end 10:00 is refused, with end 10:01 accepted.
  if (body.ends_at && !body.ends_at->empty()) {
    const auto ends_at = parse_timestamp(*body.ends_at);
    if (!ends_at) return std::unexpected(http::json_error(400, "Invalid end time"));
    if (*ends_at <= *starts_at) return std::unexpected(http::json_error(400, "End time must be after the start time"));
    schedule.ends_at = *ends_at;
  }
  return schedule;
}

// Counts the server's open events and inserts the new one under one write lock, so that concurrent
// creations cannot pass the limit together.
std::optional<http::Response> insert_within_limit(db::Pool& pool, const model::ScheduledEvent& event) {
  // The lock has to be taken before the count. Otherwise two requests could both read 99 and both
  // insert, leaving 101 open events.
  auto tx = db::begin_immediate(pool);
  if (!tx) return http::database_error(tx.error().message);
  auto open = tx->conn().query_one<std::int64_t>(
      "SELECT COUNT(*) FROM scheduled_events WHERE server_id = ? AND status IN ('scheduled', 'active')",
      event.server_id);
  if (!open) return http::database_error(open.error().message);
  if (*open >= max_open_events) return http::json_error(409, "This server has reached the maximum number of events");
  // The status is fixed to 'scheduled' and `reminded` to 0 here, whatever the passed event holds;
  // create_event sets the same status on the record it returns and broadcasts.
  auto inserted = tx->conn().execute(
      "INSERT INTO scheduled_events (id, server_id, creator_id, name, description, location_type, channel_id, "
      "location, starts_at, ends_at, status, cover_image, reminded, created_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'scheduled', NULL, 0, ?)",
      event.id, event.server_id, event.creator_id, event.name, event.description, event.location_type,
      event.channel_id, event.location, stored(event.starts_at),
      event.ends_at ? std::optional(stored(*event.ends_at)) : std::nullopt, stored(event.created_at));
  if (!inserted) return http::failure("Failed to create event", inserted.error().message);
  // The insert takes effect only with the commit, so a failed commit is reported as a failed
  // creation and create_event does not broadcast.
  if (auto done = tx->commit(); !done) return http::failure("Failed to create event", done.error().message);
  return std::nullopt;
}

// ---- update ----

// An update's fields, all checked before anything is written.
struct EventChanges {
  // An absent name, starts_at or status means "leave as it is"; these three cannot be cleared.
  std::optional<std::string> name;
  // A Patch tells "not given" from "given as null", so the description can be cleared; the
  // location works the same way.
  json::Patch<std::string> description;
  std::optional<Timestamp> starts_at;
  std::optional<std::optional<Timestamp>> ends_at;  // outer: given; inner: nothing clears
  json::Patch<std::string> location;
  std::optional<std::string> status;
};

// Touches no database: the first invalid field ends the request with nothing written, and
// write_changes can rely on parsed times and a known status.
std::expected<EventChanges, http::Response> check_changes(const model::UpdateScheduledEventRequest& body) {
  EventChanges changes;
  if (body.name) {
    if (auto valid = validation::validate_name(*body.name, "Event name"); !valid)
      return std::unexpected(http::refusal_response(valid.error()));
    changes.name = trimmed(*body.name);
  }
  // Passed on untrimmed; write_changes trims it when writing, so blank text clears the description
  // just as null does.
  changes.description = body.description;
  if (body.starts_at) {
    changes.starts_at = parse_timestamp(*body.starts_at);
    if (!changes.starts_at) return std::unexpected(http::json_error(400, "Invalid start time"));
  }
  if (body.ends_at.given()) {
    const auto& text = body.ends_at.new_value();
    // Null and the empty string both clear the end time.
    if (!text || text->empty()) {
      // emplace sets the outer optional and leaves the inner one empty, which means "clear".
      // Assigning std::nullopt would empty the outer one instead, and the request to clear would
      // be lost as "not given".
      changes.ends_at.emplace(std::nullopt);
    } else {
      const auto ends_at = parse_timestamp(*text);
      if (!ends_at) return std::unexpected(http::json_error(400, "Invalid end time"));
      changes.ends_at.emplace(*ends_at);
    }
  }
  changes.location = body.location;
  if (body.status) {
    if (!is_status(*body.status)) return std::unexpected(http::json_error(400, "Invalid status"));
    changes.status = *body.status;
  }
  return changes;
}

// Writes the changes in one transaction; true when the event went live (became active now). 404 when
// the event vanished meanwhile.
std::expected<bool, http::Response> write_changes(db::Pool& pool, std::string_view event_id,
                                                  const EventChanges& changes) {
  auto tx = db::begin_immediate(pool);
  if (!tx) return std::unexpected(http::database_error(tx.error().message));
  db::Connection& conn = tx->conn();
  // The old status is read inside the same transaction as the update. Of two concurrent requests
  // that set "active", the later one then sees "active" already stored and does not report the
  // event as going live again.
  auto old_status = conn.query_optional<std::string>("SELECT status FROM scheduled_events WHERE id = ?", event_id);
  if (!old_status) return std::unexpected(http::database_error(old_status.error().message));
  if (!*old_status) return std::unexpected(http::json_error(404, "Event not found"));

  // event_id is bound last, so each statement passed in must end with "WHERE id = ?" and have its
  // own values before it.
  const auto write = [&](std::string_view sql, const auto&... values) {
    return conn.execute(sql, values..., event_id);
  };
  // Starts as a success, so an update without fields passes all the steps and commits unchanged.
  // Each later step first tests `written`; after one failure no further statement runs, the error
  // is kept for the check below, and the function returns before the commit.
  db::Result<std::int64_t> written = 0;
  if (changes.name) written = write("UPDATE scheduled_events SET name = ? WHERE id = ?", *changes.name);
  if (written && changes.description.given())
    written = write("UPDATE scheduled_events SET description = ? WHERE id = ?",
                    trimmed_or_null(changes.description.new_value()));
  // Any given start time, even the same one, also puts `reminded` back to 0, the value of a new
  // event. Both columns change in one statement.
  if (written && changes.starts_at)
    written = write("UPDATE scheduled_events SET starts_at = ?, reminded = 0 WHERE id = ?", stored(*changes.starts_at));
  // The outer optional decides whether the column is written at all, the inner one whether it gets
  // a time or NULL.
  if (written && changes.ends_at)
    written = write("UPDATE scheduled_events SET ends_at = ? WHERE id = ?",
                    *changes.ends_at ? std::optional(stored(**changes.ends_at)) : std::nullopt);
  if (written && changes.location.given())
    written = write("UPDATE scheduled_events SET location = ? WHERE id = ?",
                    trimmed_or_null(changes.location.new_value()));
  if (written && changes.status)
    written = write("UPDATE scheduled_events SET status = ? WHERE id = ?", *changes.status);
  if (!written) return std::unexpected(http::database_error(written.error().message));
  if (auto committed = tx->commit(); !committed) {
    return std::unexpected(http::database_error(committed.error().message));
  }
  // An absent status compares unequal to "active". So "scheduled" to "active" gives true, while
  // "active" to "active" or an update that only changes the name gives false.
  return changes.status == "active" && **old_status != "active";
}

// The common end of set_rsvp and clear_rsvp, to be called after their write: the count is read
// afresh and so includes the caller's change. `interested` tells the receivers which way this user
// went.
http::Response rsvp_changed(const AppState& state, std::string_view event_id, std::string_view user_id,
                            const EventPlace& place, bool interested) {
  auto count = state.db->query_one<std::int64_t>("SELECT COUNT(*) FROM event_rsvps WHERE event_id = ?", event_id);
  if (!count) return http::database_error(count.error().message);
  tovik::events::broadcast_event(
      state, place,
      model::ws_server::ScheduledEventRsvp{std::string(event_id), std::string(user_id), interested, *count});
  return http::empty(204);
}

}  // namespace

http::Response list_events(const AppState& state, const http::Caller& caller, http::Request& request) {
  const std::string& server_id = http::server_param(request);
  if (auto refused = require_events_enabled(state, caller.user_id, server_id)) return std::move(*refused);

  // The caller's id is bound before the server id because the placeholders of the shared select
  // come ahead of the WHERE clause added here.
  auto events = tovik::events::query_events(
      *state.db, true,
      tovik::events::counted_event_select +
          " WHERE e.server_id = ? AND e.status IN ('scheduled', 'active') ORDER BY e.starts_at ASC",
      caller.user_id, server_id);
  if (!events) return http::database_error(events.error().message);

  std::vector<model::ScheduledEvent> visible;
  for (auto& event : *events) {
    // Events in voice channels the caller may not view are left out silently, so the list shows no
    // trace of them. A check that fails for another reason hides the event too.
    if (event.location_type == "voice" && !require_view(state, caller.user_id, EventPlace::of(event))) continue;
    visible.push_back(std::move(event));
  }
  return http::json_response(200, visible);
}

http::Response create_event(const AppState& state, const http::Caller& caller, http::Request& request) {
  const std::string& server_id = http::server_param(request);
  auto body = http::read_json_body<model::CreateScheduledEventRequest>(request);
  if (!body) return std::move(body.error());

  if (auto refused = require_events_enabled(state, caller.user_id, server_id)) return std::move(*refused);
  if (auto valid = validation::validate_name(body->name, "Event name"); !valid)
    return http::refusal_response(valid.error());
  // The place must be settled before the right is checked, since it decides whether CREATE_EVENTS
  // is looked up on the voice channel or on the server.
  auto place = creation_place(state, server_id, *body);
  if (!place) return std::move(place.error());
  if (!has_event_perm(state, caller.user_id, *place, db::CREATE_EVENTS))
    return http::json_error(403, "Missing permission to create events");
  // Read once, so that the future check and created_at use the same instant.
  const Timestamp now = state.clock.wall();
  auto schedule = creation_schedule(*body, now);
  if (!schedule) return std::move(schedule.error());

  model::ScheduledEvent event;
  event.id = new_id();
  event.server_id = server_id;
  event.creator_id = caller.user_id;
  event.name = trimmed(body->name);
  event.description = trimmed_or_null(body->description);
  event.location_type = body->location_type;
  // Taken from the checked place, not from the body, which may carry a channel for an external
  // event. It is copied, as the broadcast below still needs the place.
  event.channel_id = place->channel_id;
  event.location = trimmed_or_null(body->location);
  event.starts_at = schedule->starts_at;
  event.ends_at = schedule->ends_at;
  event.status = "scheduled";
  event.created_at = now;
  if (auto refused = insert_within_limit(*state.db, event)) return std::move(*refused);

  tovik::events::broadcast_event(state, *place, model::ws_server::ScheduledEventCreated{server_id, event});
  return http::json_response(201, event);
}

http::Response get_event(const AppState& state, const http::Caller& caller, http::Request& request) {
  const std::string& event_id = request.param("event_id");
  // The event is loaded first because only it tells which server to check. An unknown id therefore
  // gives 404 before membership is looked at, and nothing of the event is sent until the checks
  // below pass.
  auto event = tovik::events::load_event(*state.db, event_id, caller.user_id);
  if (!event) return http::database_error(event.error().message);
  if (!*event) return http::json_error(404, "Event not found");
  if (auto refused = require_events_enabled(state, caller.user_id, (*event)->server_id)) return std::move(*refused);
  // list_events skips such an event; asked for by its id, it is answered with 403.
  if ((*event)->location_type == "voice" && !require_view(state, caller.user_id, EventPlace::of(**event)))
    return http::json_error(403, "Event unavailable");
  return http::json_response(200, **event);
}

http::Response update_event(const AppState& state, const http::Caller& caller, http::Request& request) {
  const std::string& event_id = request.param("event_id");
  auto body = http::read_json_body<model::UpdateScheduledEventRequest>(request);
  if (!body) return std::move(body.error());

  // Rights are checked before the field values, so a caller who may not manage the event gets that
  // refusal even when his values are invalid too.
  auto managed = require_manageable(state, caller.user_id, event_id);
  if (!managed) return std::move(managed.error());
  auto changes = check_changes(*body);
  if (!changes) return std::move(changes.error());
  auto went_live = write_changes(*state.db, event_id, *changes);
  if (!went_live) return std::move(went_live.error());

  // Read again after the commit, so that the answer and the broadcast carry the stored values,
  // including fields this request left alone. The event can be deleted in between, hence the
  // second 404.
  auto event = tovik::events::load_event(*state.db, event_id, caller.user_id);
  if (!event) return http::database_error(event.error().message);
  if (!*event) return http::json_error(404, "Event not found");
  const EventPlace place = EventPlace::of(**event);
  // Interested users are told once, on the change to "active"; the general update below goes out
  // for every successful request, this one included.
  if (*went_live) {
    tovik::events::notify_interested(state, event_id, place,
                                     model::ws_server::ScheduledEventLive{event_id, (*event)->name});
  }
  tovik::events::broadcast_event(state, place, model::ws_server::ScheduledEventUpdated{place.server_id, **event});
  return http::json_response(200, **event);
}

http::Response delete_event(const AppState& state, const http::Caller& caller, http::Request& request) {
  const std::string& event_id = request.param("event_id");
  auto managed = require_manageable(state, caller.user_id, event_id);
  if (!managed) return std::move(managed.error());

  // The affected row count is not looked at: if another request deleted the event after the check
  // above, this one still answers 204 and broadcasts.
  if (auto written = state.db->execute("DELETE FROM scheduled_events WHERE id = ?", event_id); !written) {
    return http::database_error(written.error().message);
  }
  tovik::events::broadcast_event(state, managed->place,
                                 model::ws_server::ScheduledEventDeleted{managed->place.server_id, event_id});
  return http::empty(204);
}

http::Response set_rsvp(const AppState& state, const http::Caller& caller, http::Request& request) {
  const std::string& event_id = request.param("event_id");
  auto place = event_context(state, event_id);
  if (!place) return std::move(place.error());
  if (auto refused = require_events_enabled(state, caller.user_id, place->server_id)) return std::move(*refused);
  // Showing interest needs sight of the voice channel, since the event is hidden from those who
  // lack it.
  if (auto visible = require_view(state, caller.user_id, *place); !visible)
    return http::refusal_response(visible.error());

  // OR IGNORE makes a repeated PUT harmless: an RSVP that already exists keeps its first
  // created_at. The count is still broadcast.
  if (auto written =
          state.db->execute("INSERT OR IGNORE INTO event_rsvps (event_id, user_id, created_at) VALUES (?, ?, ?)",
                            event_id, caller.user_id, stored(state.clock.wall()));
      !written) {
    return http::database_error(written.error().message);
  }
  return rsvp_changed(state, event_id, caller.user_id, *place, true);
}

http::Response clear_rsvp(const AppState& state, const http::Caller& caller, http::Request& request) {
  const std::string& event_id = request.param("event_id");
  auto place = event_context(state, event_id);
  if (!place) return std::move(place.error());
  // Unlike set_rsvp there is no require_view here, so a member who can no longer see the voice
  // channel can still withdraw.
  if (auto refused = require_events_enabled(state, caller.user_id, place->server_id)) return std::move(*refused);

  // Deleting an RSVP that does not exist succeeds with no row changed, so a repeated DELETE also
  // ends in 204.
  if (auto written =
          state.db->execute("DELETE FROM event_rsvps WHERE event_id = ? AND user_id = ?", event_id, caller.user_id);
      !written) {
    return http::database_error(written.error().message);
  }
  return rsvp_changed(state, event_id, caller.user_id, *place, false);
}

namespace {

// The two GET rows, whose handlers only read, are set to run on the I/O thread; the rows that
// write leave `runs` at its default. The handlers fetch "event_id" by that name, so renaming it in
// a pattern means changing them too.
const http::Route rows[] = {
    {.method = http::Method::get, .pattern = "/servers/{id}/events",
     .signed_in = &list_events, .runs = http::Runs::io_thread},
    {.method = http::Method::post, .pattern = "/servers/{id}/events", .signed_in = &create_event},
    {.method = http::Method::get, .pattern = "/events/{event_id}",
     .signed_in = &get_event, .runs = http::Runs::io_thread},
    {.method = http::Method::patch, .pattern = "/events/{event_id}", .signed_in = &update_event},
    {.method = http::Method::del, .pattern = "/events/{event_id}", .signed_in = &delete_event},
    {.method = http::Method::put, .pattern = "/events/{event_id}/rsvp", .signed_in = &set_rsvp},
    {.method = http::Method::del, .pattern = "/events/{event_id}/rsvp", .signed_in = &clear_rsvp},
};

}  // namespace

// The span points into the static table above, so it stays valid for the whole run of the program.
std::span<const http::Route> routes() { return rows; }

}  // namespace tovik::routes::event_routes
