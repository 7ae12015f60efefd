#include "server/routes/roles.hpp"

namespace tovik::routes::roles {

http::Response list_roles(const AppState&, http::Request&) { return http::json_error(501, "Not implemented"); }

http::Response create_role(const AppState&, http::Request&) { return http::json_error(501, "Not implemented"); }

http::Response update_role(const AppState&, http::Request&) { return http::json_error(501, "Not implemented"); }

http::Response delete_role(const AppState&, http::Request&) { return http::json_error(501, "Not implemented"); }

http::Response reorder_roles(const AppState&, http::Request&) { return http::json_error(501, "Not implemented"); }

}  // namespace tovik::routes::roles
