#include "server/routes/giphy.hpp"

namespace tovik::routes::giphy {

http::Response giphy_search(const AppState&, const http::Caller&, http::Request&) {
  return http::json_error(501, "Not implemented");
}

namespace {

const http::Route rows[] = {
    {.method = http::Method::get, .pattern = "/giphy/search", .signed_in = &giphy_search},
};

}  // namespace

std::span<const http::Route> routes() { return rows; }

}  // namespace tovik::routes::giphy
