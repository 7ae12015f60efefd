#include "server/routes/attachments.hpp"

namespace tovik::routes::attachments {

http::Response upload_file(const AppState&, http::Request&) { return http::json_error(501, "Not implemented"); }

http::Response download_file(const AppState&, http::Request&) { return http::json_error(501, "Not implemented"); }

}  // namespace tovik::routes::attachments
