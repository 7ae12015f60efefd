#include "server/routes/events.hpp"

namespace tovik::routes::events {

http::Response list_events(const AppState&, const http::Caller&, http::Request&) {
  return http::json_error(501, "Not implemented");
}

http::Response create_event(const AppState&, const http::Caller&, http::Request&) {
  return http::json_error(501, "Not implemented");
}

http::Response get_event(const AppState&, const http::Caller&, http::Request&) {
  return http::json_error(501, "Not implemented");
}

http::Response update_event(const AppState&, const http::Caller&, http::Request&) {
  return http::json_error(501, "Not implemented");
}

http::Response delete_event(const AppState&, const http::Caller&, http::Request&) {
  return http::json_error(501, "Not implemented");
}

http::Response set_rsvp(const AppState&, const http::Caller&, http::Request&) {
  return http::json_error(501, "Not implemented");
}

http::Response clear_rsvp(const AppState&, const http::Caller&, http::Request&) {
  return http::json_error(501, "Not implemented");
}

namespace {

const http::Route rows[] = {
    {.method = http::Method::get, .pattern = "/servers/{id}/events", .signed_in = &list_events},
    {.method = http::Method::post, .pattern = "/servers/{id}/events", .signed_in = &create_event},
    {.method = http::Method::get, .pattern = "/events/{event_id}", .signed_in = &get_event},
    {.method = http::Method::patch, .pattern = "/events/{event_id}", .signed_in = &update_event},
    {.method = http::Method::del, .pattern = "/events/{event_id}", .signed_in = &delete_event},
    {.method = http::Method::put, .pattern = "/events/{event_id}/rsvp", .signed_in = &set_rsvp},
    {.method = http::Method::del, .pattern = "/events/{event_id}/rsvp", .signed_in = &clear_rsvp},
};

}  // namespace

std::span<const http::Route> routes() { return rows; }

}  // namespace tovik::routes::events
