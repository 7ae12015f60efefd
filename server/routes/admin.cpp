#include "server/routes/admin.hpp"

namespace tovik::routes::admin {

http::Response announce(const AppState&, http::Request&) { return http::json_error(501, "Not implemented"); }

http::Response set_bot_avatar(const AppState&, const http::Caller&, http::Request&) {
  return http::json_error(501, "Not implemented");
}

namespace {

const http::Route rows[] = {
    {.method = http::Method::post, .pattern = "/admin/announce", .open = &announce},
    {.method = http::Method::post, .pattern = "/admin/bot-avatar", .signed_in = &set_bot_avatar},
};

}  // namespace

std::span<const http::Route> routes() { return rows; }

}  // namespace tovik::routes::admin
