#include "server/routes/admin.hpp"

namespace tovik::routes::admin {

http::Response announce(const AppState&, http::Request&) { return http::json_error(501, "Not implemented"); }

http::Response set_bot_avatar(const AppState&, http::Request&) { return http::json_error(501, "Not implemented"); }

}  // namespace tovik::routes::admin
