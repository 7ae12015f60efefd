#include "desktop/room/ice_config.hpp"

#include <glib.h>

namespace tovik_app {
namespace {

std::string escaped(const std::string& text) {
  char* out = g_uri_escape_string(text.c_str(), nullptr, FALSE);
  std::string result(out);
  g_free(out);
  return result;
}

// "turn:host:3478?transport=tcp" → scheme "turn", rest "host:3478?transport=tcp"; also with "//".
bool split(const std::string& url, std::string& scheme, std::string& rest) {
  const auto colon = url.find(':');
  if (colon == std::string::npos) return false;
  scheme = url.substr(0, colon);
  for (char& c : scheme) c = static_cast<char>(g_ascii_tolower(c));
  rest = url.substr(colon + 1);
  if (rest.rfind("//", 0) == 0) rest.erase(0, 2);
  return !rest.empty();
}

// "host:3478?transport=tcp" → "host"; "[::1]:3478" → "::1".
std::string host_of(const std::string& rest) {
  const std::string authority = rest.substr(0, rest.find_first_of("?/"));
  if (!authority.empty() && authority.front() == '[') return authority.substr(1, authority.find(']') - 1);
  return authority.substr(0, authority.find(':'));
}

std::string relay_protocol(const std::string& scheme, const std::string& rest) {
  if (scheme == "turns") return "tls";
  const auto query = rest.find('?');
  if (query != std::string::npos && rest.find("transport=tcp", query) != std::string::npos) return "tcp";
  return "udp";
}

}  // namespace

WebrtcIceConfig webrtc_ice_config(const std::vector<IceServer>& servers) {
  WebrtcIceConfig config;
  for (const IceServer& server : servers) {
    for (const std::string& url : server.urls) {
      std::string scheme, rest;
      if (!split(url, scheme, rest)) {
        ++config.skipped;
      } else if (scheme == "stun" || scheme == "stuns") {
        if (config.stun.empty()) config.stun = "stun://" + rest;
      } else if (scheme == "turn" || scheme == "turns") {
        config.turn.push_back(scheme + "://" + escaped(server.username) + ":" + escaped(server.credential) + "@" + rest);
        config.relays.push_back({host_of(rest), relay_protocol(scheme, rest)});
      } else {
        ++config.skipped;
      }
    }
  }
  return config;
}

}  // namespace tovik_app
