/*
 * Answers plain requests on the WebSocket route by naming the first handshake requirement they
 * miss, and decides whether an origin is on the configured list. The route row at the end ties the
 * path to ws_handler and marks it as a WebSocket route.
 */
#include "server/gateway/upgrade.hpp"

#include <algorithm>
#include <cctype>
#include <string>

namespace tovik::gateway {

namespace {

// True when a comma-separated header value lists `token` (ignoring case).
bool header_lists(const std::string* value, std::string_view token) {
  if (value == nullptr) return false;
  std::string_view rest(*value);
  // Takes one item per round: "keep-alive, Upgrade" gives "keep-alive", then "Upgrade" without its
  // blank, which matches "upgrade". Only whole items count, so "upgrades" does not match.
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    auto item = rest.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (item.size() == token.size() &&
        std::equal(item.begin(), item.end(), token.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        })) {
      return true;
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

http::Response ws_handler(const AppState&, http::Request& request) {
  if (!header_lists(request.headers.find("connection"), "upgrade")) {
    return http::plain_text(400, "Connection header did not include 'upgrade'");
  }
  if (!header_lists(request.headers.find("upgrade"), "websocket")) {
    return http::plain_text(400, "`Upgrade` header did not include 'websocket'");
  }
  const auto* version = request.headers.find("sec-websocket-version");
  if (version == nullptr || *version != "13") {
    return http::plain_text(400, "`Sec-WebSocket-Version` header did not include '13'");
  }
  // Reached once the three checks above have passed; the key header itself is not looked at.
  return http::plain_text(400, "`Sec-WebSocket-Key` header missing");
}

bool origin_allowed(const AppState& state, std::string_view origin) {
  const bool visible = std::ranges::all_of(origin, [](char c) {
    // The cast keeps bytes from 0x80 up from turning negative where char is signed, so they
    // compare as large values and are refused.
    const auto byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 0x20 && byte <= 0x7e);
  });
  return visible && std::ranges::find(state.cors_origins, origin) != state.cors_origins.end();
}

namespace {

const http::Route rows[] = {
    {.route = model::route("gateway.connect"), .open = &ws_handler, .websocket = true},
};

}  // namespace

std::span<const http::Route> routes() { return rows; }

}  // namespace tovik::gateway
