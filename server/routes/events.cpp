#include "server/routes/events.hpp"

namespace tovik::routes::events {

http::Response list_events(const AppState&, http::Request&) { return http::json_error(501, "Not implemented"); }

http::Response create_event(const AppState&, http::Request&) { return http::json_error(501, "Not implemented"); }

http::Response get_event(const AppState&, http::Request&) { return http::json_error(501, "Not implemented"); }

http::Response update_event(const AppState&, http::Request&) { return http::json_error(501, "Not implemented"); }

http::Response delete_event(const AppState&, http::Request&) { return http::json_error(501, "Not implemented"); }

http::Response set_rsvp(const AppState&, http::Request&) { return http::json_error(501, "Not implemented"); }

http::Response clear_rsvp(const AppState&, http::Request&) { return http::json_error(501, "Not implemented"); }

}  // namespace tovik::routes::events
