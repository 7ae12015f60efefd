#include "server/routes/badges.hpp"

namespace tovik::routes::badges {

http::Response my_badges(const AppState&, const http::Caller&, http::Request&) {
  return http::json_error(501, "Not implemented");
}

http::Response user_badges_public(const AppState&, const http::Caller&, http::Request&) {
  return http::json_error(501, "Not implemented");
}

namespace {

const http::Route rows[] = {
    {.method = http::Method::get, .pattern = "/users/me/badges", .signed_in = &my_badges},
    {.method = http::Method::get, .pattern = "/users/{user_id}/badges", .signed_in = &user_badges_public},
};

}  // namespace

std::span<const http::Route> routes() { return rows; }

}  // namespace tovik::routes::badges
