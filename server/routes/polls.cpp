#include "server/routes/polls.hpp"

namespace tovik::routes::polls {

http::Response create_poll(const AppState&, http::Request&) { return http::json_error(501, "Not implemented"); }

http::Response vote(const AppState&, http::Request&) { return http::json_error(501, "Not implemented"); }

http::Response close_poll(const AppState&, http::Request&) { return http::json_error(501, "Not implemented"); }

}  // namespace tovik::routes::polls
