#include "server/routes/two_factor.hpp"

namespace tovik::routes::two_factor {

http::Response setup(const AppState&, const http::Caller&, http::Request&) {
  return http::json_error(501, "Not implemented");
}

http::Response enable(const AppState&, const http::Caller&, http::Request&) {
  return http::json_error(501, "Not implemented");
}

http::Response disable(const AppState&, const http::Caller&, http::Request&) {
  return http::json_error(501, "Not implemented");
}

http::Response regenerate(const AppState&, const http::Caller&, http::Request&) {
  return http::json_error(501, "Not implemented");
}

http::Response status(const AppState&, const http::Caller&, http::Request&) {
  return http::json_error(501, "Not implemented");
}

http::Response verify(const AppState&, http::Request&) { return http::json_error(501, "Not implemented"); }

namespace {

const http::Route rows[] = {
    {.method = http::Method::post, .pattern = "/auth/2fa/setup", .signed_in = &setup, .sign_in_limit = true},
    {.method = http::Method::post, .pattern = "/auth/2fa/enable",
     .signed_in = &enable, .sign_in_limit = true},
    {.method = http::Method::post, .pattern = "/auth/2fa/disable",
     .signed_in = &disable, .sign_in_limit = true},
    {.method = http::Method::post, .pattern = "/auth/2fa/regenerate",
     .signed_in = &regenerate, .sign_in_limit = true},
    {.method = http::Method::get, .pattern = "/auth/2fa/status", .signed_in = &status, .sign_in_limit = true},
    {.method = http::Method::post, .pattern = "/auth/2fa/verify", .open = &verify, .sign_in_limit = true},
};

}  // namespace

std::span<const http::Route> routes() { return rows; }

}  // namespace tovik::routes::two_factor
