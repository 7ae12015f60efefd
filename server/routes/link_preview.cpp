#include "server/routes/link_preview.hpp"

namespace tovik::routes::link_preview {

http::Response fetch_link_preview(const AppState&, http::Request&) { return http::json_error(501, "Not implemented"); }

http::Response proxy_image(const AppState&, http::Request&) { return http::json_error(501, "Not implemented"); }

}  // namespace tovik::routes::link_preview
