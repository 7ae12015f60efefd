#include "server/routes/dms.hpp"

namespace tovik::routes::dms {

http::Response list_dms(const AppState&, http::Request&) { return http::json_error(501, "Not implemented"); }

http::Response create_dm(const AppState&, http::Request&) { return http::json_error(501, "Not implemented"); }

http::Response list_dm_requests(const AppState&, http::Request&) { return http::json_error(501, "Not implemented"); }

http::Response list_blocked_dms(const AppState&, http::Request&) { return http::json_error(501, "Not implemented"); }

http::Response accept_dm_request(const AppState&, http::Request&) { return http::json_error(501, "Not implemented"); }

http::Response report_dm_spam(const AppState&, http::Request&) { return http::json_error(501, "Not implemented"); }

http::Response unblock_dm(const AppState&, http::Request&) { return http::json_error(501, "Not implemented"); }

http::Response bot_message(const AppState&, http::Request&) { return http::json_error(501, "Not implemented"); }

}  // namespace tovik::routes::dms
