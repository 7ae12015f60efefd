/*
 * Turns a page's media address into a socket URL or a fixed refusal text. The scheme is looked up
 * in a table, the host is cut out of the rest, and the scheme's secure flag decides whether a
 * non-empty host is enough or a loopback one is required. What follows the scheme is passed on
 * unchanged.
 */
#include "desktop/core/media_url.hpp"

#include <array>
#include <utility>

namespace tovik_app {
namespace {

constexpr std::string_view refusal =
    "livekitUrl must be a wss:// or https:// address (ws:// or http:// only to this machine)";

std::string_view host_of(std::string_view rest) {
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  // An unclosed bracket makes find return npos, and npos + 1 wraps to 0, so the host is empty and
  // gets refused.
  if (authority.starts_with('[')) return authority.substr(0, authority.find(']') + 1);
  return authority.substr(0, authority.find(':'));
}

bool is_loopback(std::string_view host) {
  if (host == "localhost" || host == "[::1]") return true;
  if (!host.starts_with("127.")) return false;
  int dots = 0;
  for (char c : host) {
    if (c == '.') ++dots;
    else if (c < '0' || c > '9') return false;
  }
  return dots == 3;
}

bool has_space_or_control(std::string_view text) {
  for (unsigned char c : text) {
    if (c <= 0x20 || c == 0x7f) return true;
  }
  return false;
}

struct Scheme {
  std::string_view given;
  std::string_view socket;
  bool secure;
};

constexpr std::array<Scheme, 4> schemes{{
    {"wss://", "wss://", true},
    {"https://", "wss://", true},
    {"ws://", "ws://", false},
    {"http://", "ws://", false},
}};

}  // namespace

std::expected<std::string, std::string> media_socket_url(std::string_view url) {
  if (has_space_or_control(url)) return std::unexpected(std::string(refusal));
  for (const Scheme& scheme : schemes) {
    if (!url.starts_with(scheme.given)) continue;
    const std::string_view rest = url.substr(scheme.given.size());
    const std::string_view host = host_of(rest);
    if (scheme.secure ? host.empty() : !is_loopback(host)) break;
    return std::string(scheme.socket) + std::string(rest);
  }
  return std::unexpected(std::string(refusal));
}

}  // namespace tovik_app
