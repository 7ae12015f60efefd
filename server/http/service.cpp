/*
 * Carries an API request from its path to a finished response in stages that share one RouteMatch.
 * Requests that match no row end in answer_early, so the later stages dereference match.route
 * unchecked and need a match that answer_early let through. After that, run_handler does the
 * checks and the handler inside one guarded call, while admit and run_admitted split the same
 * steps over two.
 */
#include "server/http/service.hpp"

#include <cstdio>
#include <exception>

#include "server/base/log.hpp"
#include "server/http/rate_limit.hpp"
#include "server/http/refusal.hpp"

namespace tovik::http {

Service::Service(std::shared_ptr<const AppState> state, std::span<const Route> routes, CorsPolicy cors,
                 Authenticator authenticate, RequestScope scope, ImmediateScope immediate)
    : state_(std::move(state)),
      router_(routes),
      cors_(std::move(cors)),
      authenticate_(authenticate),
      scope_(scope),
      immediate_(immediate) {}

RouteMatch Service::route(Method method, std::string_view path) const {
  // The table is matched without the prefix: "/api/v1/channels" is looked up as "/channels", and a
  // path outside the prefix never reaches the router.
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
  const std::string client = limit_key(get_client_ip(request, state_->trust_proxy));
  // A sign-in route has to pass both limits; a request refused by the first is not put to the
  // second.
  if (auto refused = api_rate_limit(*state_, client)) return refused;
  if (route.sign_in_limit) return auth_rate_limit(*state_, client);
  return std::nullopt;
}

std::optional<Response> Service::answer_early(Request& request, const RouteMatch& match) const {
  std::optional<Response> answer;
  // OPTIONS is answered whatever the match says and before any rate limit. The answer already
  // comes from cors_, so it gets the security headers alone instead of going through finish.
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

Admission Service::check_caller_and_path(Request& request, const RouteMatch& match) const {
  std::optional<Caller> caller;
  // The caller is checked before the path, so a request that fails both gets the sign-in refusal.
  // An open route leaves `caller` empty, which still counts as admitted.
  if (match.route->signed_in) {
    auto found = authenticate_(*state_, request);
    if (!found) return std::unexpected(refusal_response(found.error()));
    caller = std::move(*found);
  }
  if (auto refused = decode_path_params(match, request)) return std::unexpected(std::move(*refused));
  return caller;
}

Response Service::call_handler(Request& request, const RouteMatch& match, const std::optional<Caller>& caller) const {
  const Route& route = *match.route;
  // `caller` is dereferenced for a signed-in route, so it must come from the admission of this
  // same match.
  return route.signed_in ? route.signed_in(*state_, *caller, request) : route.open(*state_, request);
}

Response Service::guarded(const RouteMatch& match, const std::function<Response()>& work) const {
  const auto& pattern = match.route->pattern;
  // The scope runs inside the try as well, so its own exceptions also become a 500. That response
  // has no CORS or security headers yet; the callers add them with finish.
  try {
    return scope_ ? scope_(*state_, work) : work();
  } catch (const std::exception& error) {
    log::error("handler for {} failed: {}", pattern, error.what());
  } catch (...) {
    log::error("handler for {} failed", pattern);
  }
  return empty(500);
}

Response Service::run_handler(Request& request, const RouteMatch& match) const {
  Response response = guarded(match, [&] {
    auto admitted = check_caller_and_path(request, match);
    return admitted ? call_handler(request, match, *admitted) : std::move(admitted.error());
  });
  finish(request, response);
  return response;
}

Admission Service::admit(Request& request, const RouteMatch& match) const {
  std::optional<Admission> admitted;  // empty when the check threw
  Response refusal = guarded(match, [&] {
    admitted = check_caller_and_path(request, match);
    // A refusal is moved out of `admitted` here, so afterwards only `refusal` holds it. On success
    // the empty Response is a filler that is dropped.
    return *admitted ? Response{} : std::move(admitted->error());
  });
  if (admitted && *admitted) return std::move(*admitted);
  finish(request, refusal);
  return std::unexpected(std::move(refusal));
}

bool Service::run_now(const std::function<void()>& work) const {
  if (immediate_) return immediate_(*state_, work);
  if (scope_) return false;  // its scope might wait
  work();
  return true;
}

Response Service::run_admitted(Request& request, const RouteMatch& match, const std::optional<Caller>& caller) const {
  Response response = guarded(match, [&] { return call_handler(request, match, caller); });
  finish(request, response);
  return response;
}

}  // namespace tovik::http
