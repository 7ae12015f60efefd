#include "server/routes/categories.hpp"

namespace tovik::routes::categories {

http::Response list_categories(const AppState&, http::Request&) { return http::json_error(501, "Not implemented"); }

http::Response create_category(const AppState&, http::Request&) { return http::json_error(501, "Not implemented"); }

http::Response reorder_category(const AppState&, http::Request&) { return http::json_error(501, "Not implemented"); }

http::Response update_category(const AppState&, http::Request&) { return http::json_error(501, "Not implemented"); }

http::Response delete_category(const AppState&, http::Request&) { return http::json_error(501, "Not implemented"); }

}  // namespace tovik::routes::categories
