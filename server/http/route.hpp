#pragma once

#include <cstddef>
#include <string_view>

#include "server/http/message.hpp"

namespace tovik {
struct AppState;
}

namespace tovik::http {

// Every handler takes the shared state and the request (path parameters already decoded into
// `request.params`) and returns the whole response. Handlers read their own inputs in order:
// the caller first, then the query, then the body.
using Handler = Response (*)(const AppState& state, Request& request);

struct RouteSpec {
  Method method;
  std::string_view pattern;  // relative to "/api/v1"; "{name}" matches one non-empty segment
  Handler handler;
  bool sign_in_router;       // carries the sign-in rate limit as well as the general one
  std::size_t body_limit;    // largest body an input may read
  bool websocket;            // a valid upgrade request is handed to the gateway
};

}  // namespace tovik::http
