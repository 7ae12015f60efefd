#pragma once

#include <span>

#include "server/base/app_state.hpp"
#include "server/http/message.hpp"
#include "server/http/route.hpp"

namespace tovik::routes::event_routes {

// GET /servers/{id}/events
http::Response list_events(const AppState& state, const http::Caller& caller, http::Request& request);
// POST /servers/{id}/events
http::Response create_event(const AppState& state, const http::Caller& caller, http::Request& request);
// GET /events/{event_id}
http::Response get_event(const AppState& state, const http::Caller& caller, http::Request& request);
// PATCH /events/{event_id}
http::Response update_event(const AppState& state, const http::Caller& caller, http::Request& request);
// DELETE /events/{event_id}
http::Response delete_event(const AppState& state, const http::Caller& caller, http::Request& request);
// PUT /events/{event_id}/rsvp
http::Response set_rsvp(const AppState& state, const http::Caller& caller, http::Request& request);
// DELETE /events/{event_id}/rsvp
http::Response clear_rsvp(const AppState& state, const http::Caller& caller, http::Request& request);

// The rows of this route group.
std::span<const http::Route> routes();

}  // namespace tovik::routes::event_routes
