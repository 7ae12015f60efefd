#include "server/routes/stream_presence.hpp"

namespace tovik::routes::stream_presence {

http::Response create(const AppState&, http::Request&) { return http::json_error(501, "Not implemented"); }

http::Response remove(const AppState&, http::Request&) { return http::json_error(501, "Not implemented"); }

}  // namespace tovik::routes::stream_presence
