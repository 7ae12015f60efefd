#include "server/routes/user_settings.hpp"

namespace tovik::routes::user_settings {

http::Response get_my_settings(const AppState&, http::Request&) { return http::json_error(501, "Not implemented"); }

http::Response update_my_settings(const AppState&, http::Request&) { return http::json_error(501, "Not implemented"); }

}  // namespace tovik::routes::user_settings
