/*
 * Answers a plain request with a fixed 400 and checks an Origin value against the configured list.
 */
#include "server/ws/handler.hpp"

#include <algorithm>

namespace tovik::ws::handler {

http::Response ws_handler(const AppState&, http::Request&) {
  return http::plain_text(400, "Connection header did not include 'upgrade'");
}

bool origin_allowed(const AppState& state, std::string_view origin) {
  // An empty value passes this test, so the list alone decides about it.
  const bool visible = std::ranges::all_of(origin, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 0x20 && byte <= 0x7e);
  });
  return visible && std::ranges::find(state.cors_origins, origin) != state.cors_origins.end();
}

}  // namespace tovik::ws::handler
