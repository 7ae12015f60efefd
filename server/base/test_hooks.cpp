/*
 * Answers questions about redirected outbound traffic from environment variables, and is compiled
 * only when TOVIK_TEST_HOOKS is defined; otherwise the header's inline versions apply. Each call
 * reads its variable afresh, so nothing is cached between calls. The two list-valued variables are
 * walked entry by entry in the same way, and the first match decides.
 */
#include "server/base/test_hooks.hpp"

#if defined(TOVIK_TEST_HOOKS)

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string>

namespace tovik::test_hooks {
namespace {

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  // An empty value counts as unset, so callers need to test only the optional.
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

}  // namespace

std::optional<std::string> outside_base(OutsideService service) {
  switch (service) {
    case OutsideService::update_manifest: return env("TOVIK_TEST_UPDATE_BASE");
  }
  return std::nullopt;
}

// TOVIK_TEST_GUARD_EXEMPT: comma-separated "address:port" entries ("127.0.0.1:4567,[::1]:80").
bool guard_exempts(std::string_view address, std::uint16_t port) {
  const auto list = env("TOVIK_TEST_GUARD_EXEMPT");
  if (!list) return false;
  const bool v6 = address.find(':') != std::string_view::npos;
  // Brackets keep the colons of an IPv6 address apart from the one before the port: "::1" and 80
  // become "[::1]:80". The comparison is plain text, so an entry must spell the address exactly as
  // the caller does.
  const std::string wanted =
      (v6 ? "[" + std::string(address) + "]" : std::string(address)) + ":" + std::to_string(port);
  std::string_view rest = *list;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    if (rest.substr(0, comma) == wanted) return true;
    // Must come before the advance: npos + 1 wraps to 0, which would remove nothing and loop
    // forever.
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return false;
}

// TOVIK_TEST_HOST_REDIRECT: comma-separated "name=address:port" entries
// ("pages.test=127.0.0.1:4567,api.giphy.com=127.0.0.1:4568"); names compare without case.
std::optional<StandIn> stand_in_for(std::string_view host) {
  const auto list = env("TOVIK_TEST_HOST_REDIRECT");
  if (!list) return std::nullopt;
  std::string_view rest = *list;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    const std::string_view entry = rest.substr(0, comma);
    const auto equals = entry.find('=');
    // The last colon starts the port, so the address may hold colons itself: "a.test=::1:80" gives
    // "::1" and 80.
    const auto colon = entry.rfind(':');
    if (equals != std::string_view::npos && colon != std::string_view::npos && colon > equals) {
      const std::string_view name = entry.substr(0, equals);
      // Sizes are compared first because std::equal reads as many characters of host as name has.
      const bool same = name.size() == host.size() &&
                        std::equal(name.begin(), name.end(), host.begin(), [](char a, char b) {
                          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
                        });
      if (same)
        return StandIn{std::string(entry.substr(equals + 1, colon - equals - 1)),
                       static_cast<std::uint16_t>(std::stoul(std::string(entry.substr(colon + 1))))};
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return std::nullopt;
}

std::optional<std::string> ca_file() { return env("TOVIK_TEST_CA_FILE"); }

}  // namespace tovik::test_hooks

#endif
