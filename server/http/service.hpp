#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "server/base/app_state.hpp"
#include "server/http/message.hpp"
#include "server/http/middleware.hpp"
#include "server/http/route.hpp"
#include "server/http/router.hpp"

namespace tovik::http {

inline constexpr std::string_view api_prefix = "/api/v1";

// Finds the signed-in caller of a request: the caller, or the complete answer that refuses it.
using Authenticator = std::expected<Caller, Response> (*)(const AppState& state, const Request& request);

// The route table behind its middleware: the API prefix, CORS, security headers, rate limits, the
// caller check of signed-in routes and the framework's answers. The transport calls `route` once
// the header is read, reads the body up to `body_limit`, then `answer_early` and, when that gives
// nothing, `run_handler` on the pool for blocking work. Every response that leaves here carries the
// CORS and security headers.
class Service {
 public:
  // Checks the rows as Router does (std::invalid_argument for a faulty row).
  Service(std::shared_ptr<const AppState> state, std::span<const Route> routes, CorsPolicy cors,
          Authenticator authenticate);

  RouteMatch route(Method method, std::string_view path) const;
  static std::size_t body_limit(const RouteMatch& match);

  // Preflight, not-found, method-not-allowed and rate-limit answers, none of which needs the
  // database. Nothing when the route has to run.
  std::optional<Response> answer_early(Request& request, const RouteMatch& match) const;
  // Blocking: the caller of a signed-in route (401, or 500 "Database error"), then the path
  // parameters into `request.params` (400 "Invalid URL: ..."), then the handler; a handler that
  // throws answers 500 and is logged.
  Response run_handler(Request& request, const RouteMatch& match) const;
  // Adds the CORS and security headers to an answer made outside the route table.
  void finish(const Request& request, Response& response) const;

  const std::shared_ptr<const AppState>& state() const { return state_; }

 private:
  std::optional<Response> rate_limit(const Request& request, const Route& route) const;
  Response call_route(Request& request, const RouteMatch& match) const;

  std::shared_ptr<const AppState> state_;
  Router router_;
  CorsPolicy cors_;
  Authenticator authenticate_;
};

}  // namespace tovik::http
