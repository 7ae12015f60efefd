#include "server/routes/reports.hpp"

namespace tovik::routes::reports {

http::Response create_report(const AppState&, const http::Caller&, http::Request&) {
  return http::json_error(501, "Not implemented");
}

http::Response list_reports(const AppState&, const http::Caller&, http::Request&) {
  return http::json_error(501, "Not implemented");
}

http::Response update_report_status(const AppState&, const http::Caller&, http::Request&) {
  return http::json_error(501, "Not implemented");
}

namespace {

const http::Route rows[] = {
    {.method = http::Method::post, .pattern = "/reports", .signed_in = &create_report},
    {.method = http::Method::get, .pattern = "/reports", .signed_in = &list_reports},
    {.method = http::Method::patch, .pattern = "/reports/{id}", .signed_in = &update_report_status},
};

}  // namespace

std::span<const http::Route> routes() { return rows; }

}  // namespace tovik::routes::reports
