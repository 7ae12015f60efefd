#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "server/base/app_state.hpp"
#include "server/base/refusal.hpp"
#include "server/http/message.hpp"
#include "server/http/middleware.hpp"
#include "server/http/route.hpp"
#include "server/http/router.hpp"

namespace tovik::http {

inline constexpr std::string_view api_prefix = "/api/v1";

// Finds the signed-in caller of a request: the caller, or the refusal that the service answers
// through refusal_response.
using Authenticator = std::expected<Caller, Refusal> (*)(const AppState& state, const Request& request);

// Runs the blocking part of a request (its caller check, its handler) inside what the layers below
// need around it: start-up lends each request one database connection for all of its queries.
using RequestScope = Response (*)(const AppState& state, const std::function<Response()>& work);
// The same scope for work that must never wait (on an I/O thread): runs `work` only when the scope
// can start at once (a database connection is free now) and says whether it ran.
using ImmediateScope = bool (*)(const AppState& state, const std::function<void()>& work);

// What admission found: the caller for a signed-in route, nothing for an open one.
using Admission = std::expected<std::optional<Caller>, Response>;

// The route table behind its middleware: the API prefix, CORS, security headers, rate limits, the
// caller check of signed-in routes and the framework's answers. The transport calls `route` once
// the header is read and `answer_early` on the head alone; when that gives nothing it reads the body
// up to `body_limit` and calls `run_handler` where the row says it runs (`Route::runs`). A request whose body is
// still to come is admitted first (`admit`: the caller check of a signed-in route, then the path), so
// a refused one is answered without its body; it then runs with `run_admitted`. Every response that
// leaves here carries the CORS and security headers.
class Service {
 public:
  // Checks the rows as Router does (std::invalid_argument for a faulty row).
  Service(std::shared_ptr<const AppState> state, std::span<const Route> routes, CorsPolicy cors,
          Authenticator authenticate, RequestScope scope = nullptr, ImmediateScope immediate = nullptr);

  RouteMatch route(Method method, std::string_view path) const;
  static std::size_t body_limit(const RouteMatch& match);

  // Preflight, not-found, method-not-allowed and rate-limit answers, none of which needs the
  // database. Nothing when the route has to run.
  std::optional<Response> answer_early(Request& request, const RouteMatch& match) const;
  // Blocking: the caller of a signed-in route (401, or 500 "Database error"), then the path
  // parameters into `request.params` (400 "Invalid URL: ..."), then the handler; a handler that
  // throws answers 500 and is logged.
  Response run_handler(Request& request, const RouteMatch& match) const;
  // The first two steps alone, before the body is read; blocking for a signed-in route, a plain
  // decoding for an open one. A refusal comes back finished.
  Admission admit(Request& request, const RouteMatch& match) const;
  // The handler of an admitted request.
  Response run_admitted(Request& request, const RouteMatch& match, const std::optional<Caller>& caller) const;
  // For a row that runs on the I/O thread: runs `work` (one of the blocking steps above) at once
  // inside a request scope that holds its database connection from the start, when one is free
  // now; false, with `work` not run, when it cannot start without waiting (the caller then hands the
  // step to the blocking pool). Without a scope configured there is nothing to wait for.
  bool run_now(const std::function<void()>& work) const;
  // Adds the CORS and security headers to an answer made outside the route table.
  void finish(const Request& request, Response& response) const;

  const std::shared_ptr<const AppState>& state() const { return state_; }

 private:
  std::optional<Response> rate_limit(const Request& request, const Route& route) const;
  Admission check_caller_and_path(Request& request, const RouteMatch& match) const;
  Response call_handler(Request& request, const RouteMatch& match, const std::optional<Caller>& caller) const;
  // Runs `work` inside the request scope, answering 500 (logged) for what it throws.
  Response guarded(const RouteMatch& match, const std::function<Response()>& work) const;

  std::shared_ptr<const AppState> state_;
  Router router_;
  CorsPolicy cors_;
  Authenticator authenticate_;
  RequestScope scope_;
  ImmediateScope immediate_;
};

}  // namespace tovik::http
