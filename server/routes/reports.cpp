#include "server/routes/reports.hpp"

namespace tovik::routes::reports {

http::Response create_report(const AppState&, http::Request&) { return http::json_error(501, "Not implemented"); }

http::Response list_reports(const AppState&, http::Request&) { return http::json_error(501, "Not implemented"); }

http::Response update_report_status(const AppState&, http::Request&) { return http::json_error(501, "Not implemented"); }

}  // namespace tovik::routes::reports
