#include "server/routes/giphy.hpp"

namespace tovik::routes::giphy {

http::Response giphy_search(const AppState&, http::Request&) { return http::json_error(501, "Not implemented"); }

}  // namespace tovik::routes::giphy
