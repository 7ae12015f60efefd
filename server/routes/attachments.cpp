#include "server/routes/attachments.hpp"

namespace tovik::routes::attachments {

http::Response upload_file(const AppState&, const http::Caller&, http::Request&) {
  return http::json_error(501, "Not implemented");
}

http::Response download_file(const AppState&, const http::Caller&, http::Request&) {
  return http::json_error(501, "Not implemented");
}

namespace {

const http::Route rows[] = {
    {.method = http::Method::post, .pattern = "/channels/{channel_id}/upload", .signed_in = &upload_file},
    {.method = http::Method::get, .pattern = "/attachments/{attachment_id}", .signed_in = &download_file},
};

}  // namespace

std::span<const http::Route> routes() { return rows; }

}  // namespace tovik::routes::attachments
