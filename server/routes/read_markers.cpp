#include "server/routes/read_markers.hpp"

namespace tovik::routes::read_markers {

http::Response get_my_read_markers(const AppState&, http::Request&) { return http::json_error(501, "Not implemented"); }

http::Response update_my_read_marker(const AppState&, http::Request&) { return http::json_error(501, "Not implemented"); }

}  // namespace tovik::routes::read_markers
