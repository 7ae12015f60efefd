#include "server/routes/oauth.hpp"

namespace tovik::routes::oauth {

http::Response oauth_start(const AppState&, http::Request&) {
  return http::json_error(501, "Not implemented");
}

http::Response google_callback(const AppState&, http::Request&) {
  return http::json_error(501, "Not implemented");
}

http::Response github_callback(const AppState&, http::Request&) {
  return http::json_error(501, "Not implemented");
}

http::Response steam_callback(const AppState&, http::Request&) {
  return http::json_error(501, "Not implemented");
}

http::Response oauth_poll(const AppState&, http::Request&) { return http::json_error(501, "Not implemented"); }

namespace {

const http::Route rows[] = {
    {.method = http::Method::get, .pattern = "/auth/oauth/{provider}",
     .open = &oauth_start, .sign_in_limit = true},
    {.method = http::Method::get, .pattern = "/auth/oauth/google/callback",
     .open = &google_callback, .sign_in_limit = true},
    {.method = http::Method::get, .pattern = "/auth/oauth/github/callback",
     .open = &github_callback, .sign_in_limit = true},
    {.method = http::Method::get, .pattern = "/auth/oauth/steam/callback",
     .open = &steam_callback, .sign_in_limit = true},
    {.method = http::Method::get, .pattern = "/auth/oauth/poll", .open = &oauth_poll, .sign_in_limit = true},
};

}  // namespace

std::span<const http::Route> routes() { return rows; }

}  // namespace tovik::routes::oauth
