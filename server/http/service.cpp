#include "server/http/service.hpp"

#include <cstdio>
#include <exception>

#include "server/http/rate_limit.hpp"

namespace tovik::http {

Service::Service(std::shared_ptr<const AppState> state, std::span<const Route> routes, CorsPolicy cors,
                 Authenticator authenticate)
    : state_(std::move(state)), router_(routes), cors_(std::move(cors)), authenticate_(authenticate) {}

RouteMatch Service::route(Method method, std::string_view path) const {
  if (!path.starts_with(api_prefix)) return {};
  return router_.match(method, path.substr(api_prefix.size()));
}

std::size_t Service::body_limit(const RouteMatch& match) {
  return match.route ? match.route->body_limit : default_body_limit;
}

void Service::finish(const Request& request, Response& response) const {
  cors_.apply(request, response);
  apply_security_headers(response);
}

std::optional<Response> Service::rate_limit(const Request& request, const Route& route) const {
  if (auto refused = api_rate_limit(*state_, request)) return refused;
  if (route.sign_in_limit) return auth_rate_limit(*state_, request);
  return std::nullopt;
}

std::optional<Response> Service::answer_early(Request& request, const RouteMatch& match) const {
  std::optional<Response> answer;
  if (request.method == Method::options) {
    answer = cors_.preflight(request);
    apply_security_headers(*answer);
    return answer;
  }
  if (match.kind == RouteMatch::Kind::not_found) {
    answer = empty(404);
  } else if (match.kind == RouteMatch::Kind::method_not_allowed) {
    answer = empty(405);
  } else {
    answer = rate_limit(request, *match.route);
  }
  if (answer) finish(request, *answer);
  return answer;
}

Response Service::call_route(Request& request, const RouteMatch& match) const {
  const Route& route = *match.route;
  if (route.signed_in) {
    auto caller = authenticate_(*state_, request);
    if (!caller) return std::move(caller.error());
    if (auto refused = decode_path_params(match, request)) return std::move(*refused);
    return route.signed_in(*state_, *caller, request);
  }
  if (auto refused = decode_path_params(match, request)) return std::move(*refused);
  return route.open(*state_, request);
}

Response Service::run_handler(Request& request, const RouteMatch& match) const {
  Response response;
  try {
    response = call_route(request, match);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "handler for %.*s failed: %s\n", static_cast<int>(match.route->pattern.size()),
                 match.route->pattern.data(), error.what());
    response = empty(500);
  } catch (...) {
    std::fprintf(stderr, "handler for %.*s failed\n", static_cast<int>(match.route->pattern.size()),
                 match.route->pattern.data());
    response = empty(500);
  }
  finish(request, response);
  return response;
}

}  // namespace tovik::http
