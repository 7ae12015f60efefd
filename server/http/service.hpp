#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "server/base/app_state.hpp"
#include "server/http/message.hpp"
#include "server/http/middleware.hpp"
#include "server/http/router.hpp"

namespace tovik::http {

inline constexpr std::string_view api_prefix = "/api/v1";
inline constexpr std::size_t default_body_limit = 26'214'400;

// The route table behind its middleware: the API prefix, CORS, security headers, rate limits and
// the framework's answers. The transport calls `route` once the header is read, reads the body up
// to `body_limit`, then `answer_early` and, when that gives nothing, `run_handler` on the pool for
// blocking work. Every response that leaves here carries the CORS and security headers.
class Service {
 public:
  Service(std::shared_ptr<const AppState> state, std::span<const RouteSpec> routes, CorsPolicy cors);

  RouteMatch route(Method method, std::string_view path) const;
  static std::size_t body_limit(const RouteMatch& match);

  // Preflight, not-found, method-not-allowed, rate-limit and path-parameter answers; also fills
  // `request.params`. Nothing when the handler has to run.
  std::optional<Response> answer_early(Request& request, const RouteMatch& match) const;
  Response run_handler(Request& request, const RouteMatch& match) const;
  // Adds the CORS and security headers to an answer made outside the route table.
  void finish(const Request& request, Response& response) const;

  const std::shared_ptr<const AppState>& state() const { return state_; }

 private:
  std::optional<Response> rate_limit(const Request& request, const RouteSpec& route) const;

  std::shared_ptr<const AppState> state_;
  Router router_;
  CorsPolicy cors_;
};

}  // namespace tovik::http
