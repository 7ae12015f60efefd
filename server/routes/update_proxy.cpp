#include "server/routes/update_proxy.hpp"

namespace tovik::routes::update_proxy {

http::Response update_json(const AppState&, http::Request&) { return http::json_error(501, "Not implemented"); }

}  // namespace tovik::routes::update_proxy
