#include "server/ws/handler.hpp"

namespace tovik::ws::handler {

http::Response ws_handler(const AppState&, http::Request&) { return http::json_error(501, "Not implemented"); }

}  // namespace tovik::ws::handler
