#include "server/routes/stream_presence.hpp"

namespace tovik::routes::stream_presence {

http::Response create(const AppState&, const http::Caller&, http::Request&) {
  return http::json_error(501, "Not implemented");
}

http::Response remove(const AppState&, const http::Caller&, http::Request&) {
  return http::json_error(501, "Not implemented");
}

namespace {

const http::Route rows[] = {
    {.method = http::Method::post, .pattern = "/stream-presence", .signed_in = &create},
    {.method = http::Method::del, .pattern = "/stream-presence", .signed_in = &remove},
};

}  // namespace

std::span<const http::Route> routes() { return rows; }

}  // namespace tovik::routes::stream_presence
