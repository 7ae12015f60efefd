#include "server/routes/two_factor.hpp"

namespace tovik::routes::two_factor {

http::Response setup(const AppState&, http::Request&) { return http::json_error(501, "Not implemented"); }

http::Response enable(const AppState&, http::Request&) { return http::json_error(501, "Not implemented"); }

http::Response disable(const AppState&, http::Request&) { return http::json_error(501, "Not implemented"); }

http::Response regenerate(const AppState&, http::Request&) { return http::json_error(501, "Not implemented"); }

http::Response status(const AppState&, http::Request&) { return http::json_error(501, "Not implemented"); }

http::Response verify(const AppState&, http::Request&) { return http::json_error(501, "Not implemented"); }

}  // namespace tovik::routes::two_factor
