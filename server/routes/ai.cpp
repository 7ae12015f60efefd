#include "server/routes/ai.hpp"

namespace tovik::routes::ai {

http::Response attested_config(const AppState&, http::Request&) {
  return http::json_error(501, "Not implemented");
}

http::Response attested_chat(const AppState&, const http::Caller&, http::Request&) {
  return http::json_error(501, "Not implemented");
}

namespace {

const http::Route rows[] = {
    {.method = http::Method::get, .pattern = "/ai/attested/config", .open = &attested_config},
    {.method = http::Method::post, .pattern = "/ai/attested/chat", .signed_in = &attested_chat},
};

}  // namespace

std::span<const http::Route> routes() { return rows; }

}  // namespace tovik::routes::ai
