#include "server/routes/dms.hpp"

namespace tovik::routes::dms {

http::Response list_dms(const AppState&, const http::Caller&, http::Request&) {
  return http::json_error(501, "Not implemented");
}

http::Response create_dm(const AppState&, const http::Caller&, http::Request&) {
  return http::json_error(501, "Not implemented");
}

http::Response list_dm_requests(const AppState&, const http::Caller&, http::Request&) {
  return http::json_error(501, "Not implemented");
}

http::Response list_blocked_dms(const AppState&, const http::Caller&, http::Request&) {
  return http::json_error(501, "Not implemented");
}

http::Response accept_dm_request(const AppState&, const http::Caller&, http::Request&) {
  return http::json_error(501, "Not implemented");
}

http::Response report_dm_spam(const AppState&, const http::Caller&, http::Request&) {
  return http::json_error(501, "Not implemented");
}

http::Response unblock_dm(const AppState&, const http::Caller&, http::Request&) {
  return http::json_error(501, "Not implemented");
}

http::Response bot_message(const AppState&, const http::Caller&, http::Request&) {
  return http::json_error(501, "Not implemented");
}

namespace {

const http::Route rows[] = {
    {.method = http::Method::get, .pattern = "/dms", .signed_in = &list_dms},
    {.method = http::Method::post, .pattern = "/dms", .signed_in = &create_dm},
    {.method = http::Method::get, .pattern = "/dms/requests", .signed_in = &list_dm_requests},
    {.method = http::Method::get, .pattern = "/dms/blocked", .signed_in = &list_blocked_dms},
    {.method = http::Method::post, .pattern = "/dms/{dm_id}/accept", .signed_in = &accept_dm_request},
    {.method = http::Method::post, .pattern = "/dms/{dm_id}/report-spam", .signed_in = &report_dm_spam},
    {.method = http::Method::post, .pattern = "/dms/{dm_id}/unblock", .signed_in = &unblock_dm},
    {.method = http::Method::post, .pattern = "/dms/{dm_id}/bot-message", .signed_in = &bot_message},
};

}  // namespace

std::span<const http::Route> routes() { return rows; }

}  // namespace tovik::routes::dms
