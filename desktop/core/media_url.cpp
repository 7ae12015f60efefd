#include "desktop/core/media_url.hpp"

namespace tovik_app {
namespace {

constexpr std::string_view refusal = "livekitUrl must be a wss:// address (ws:// only to this machine)";

std::string_view host_of(std::string_view rest) {
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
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

}  // namespace

std::expected<void, std::string> check_media_url(std::string_view url) {
  if (has_space_or_control(url)) return std::unexpected(std::string(refusal));
  if (url.starts_with("wss://") && !host_of(url.substr(6)).empty()) return {};
  if (url.starts_with("ws://") && is_loopback(host_of(url.substr(5)))) return {};
  return std::unexpected(std::string(refusal));
}

}  // namespace tovik_app
