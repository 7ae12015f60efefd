#pragma once

// Runs one route of the server's table the way the service does, without a socket or rate limits:
// the row whose handler is `handler`, its path built from the pattern and `params` (in pattern
// order, percent-encoded), then the caller check of a signed-in row, the path decoding and the
// handler, with the CORS and security headers on the answer.
//
//   auto request = json_request(http::Method::put, R"({"badges_enabled":true})", token_for("u1"));
//   EXPECT_EQ(testing::run_route(state_, &user_settings::update_my_settings, request).status, 200u);

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "server/app/route_table.hpp"
#include "server/auth/middleware.hpp"
#include "server/base/app_state.hpp"
#include "server/http/service.hpp"

namespace tovik::testing {

inline std::string percent_encoded(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                            c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// The row of the table that names the handler.
template <class Handler>
const http::Route& route_of(Handler handler) {
  for (const auto& route : routes::route_table()) {
    if constexpr (std::is_same_v<Handler, http::SignedInHandler>) {
      if (route.signed_in == handler) return route;
    } else {
      if (route.open == handler) return route;
    }
  }
  throw std::invalid_argument("no route of the table has this handler");
}

// The pattern with its parameters replaced, in order, by `params`.
inline std::string fill_pattern(std::string_view pattern, const std::vector<std::string>& params) {
  std::string path;
  std::size_t next = 0;
  for (std::size_t i = 0; i < pattern.size();) {
    if (pattern[i] == '{') {
      EXPECT_LT(next, params.size()) << "too few parameters for " << pattern;
      if (next < params.size()) path += percent_encoded(params[next++]);
      i = pattern.find('}', i) + 1;
    } else {
      path.push_back(pattern[i++]);
    }
  }
  EXPECT_EQ(next, params.size()) << "too many parameters for " << pattern;
  return path;
}

template <class Handler>
http::Response run_route(const AppState& state, Handler handler, http::Request request,
                         const std::vector<std::string>& params = {}) {
  const http::Route& route = route_of(handler);
  const std::shared_ptr<const AppState> shared(std::shared_ptr<const AppState>(), &state);  // not owned
  const http::Service service(shared, routes::route_table(), *http::CorsPolicy::create({}), &auth::authenticate,
                             &routes::with_one_connection);
  request.method = route.method;
  request.path = std::string(http::api_prefix) + fill_pattern(route.pattern, params);
  request.target = request.path + (request.query.empty() ? "" : "?" + request.query);
  const http::RouteMatch match = service.route(request.method, request.path);
  EXPECT_EQ(match.route, &route) << request.path;
  if (match.route != &route) return http::empty(404);
  return service.run_handler(request, match);
}

}  // namespace tovik::testing
