#include "server/routes/oauth.hpp"

namespace tovik::routes::oauth {

http::Response oauth_start(const AppState&, http::Request&) { return http::json_error(501, "Not implemented"); }

http::Response google_callback(const AppState&, http::Request&) { return http::json_error(501, "Not implemented"); }

http::Response github_callback(const AppState&, http::Request&) { return http::json_error(501, "Not implemented"); }

http::Response steam_callback(const AppState&, http::Request&) { return http::json_error(501, "Not implemented"); }

http::Response oauth_poll(const AppState&, http::Request&) { return http::json_error(501, "Not implemented"); }

}  // namespace tovik::routes::oauth
