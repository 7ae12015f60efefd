#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Seams through which tests point the server's fixed outside hosts at loopback stand-ins. They exist
// only in a build configured with TOVIK_TEST_HOOKS; a shipped build compiles them to "no override".
namespace tovik::test_hooks {

// The outside services whose addresses are built into the server.
enum class OutsideService : std::uint8_t { update_manifest };

#if defined(TOVIK_TEST_HOOKS)

// Base URL ("http://127.0.0.1:4567") that replaces the built-in base of `service`, if a test set one.
std::optional<std::string> outside_base(OutsideService service);

// Whether a test let the outbound guard connect to this numeric address and port (its stand-ins).
bool guard_exempts(std::string_view address, std::uint16_t port);

// The loopback stand-in ("127.0.0.1", port) that serves a host name in place of the real host, when
// a test named one. The guarded client connects there without a lookup, on any port of the name.
struct StandIn {
  std::string address;
  std::uint16_t port = 0;
};
std::optional<StandIn> stand_in_for(std::string_view host);

// A certificate authority file that replaces the system's for outbound HTTPS, when a test set one.
std::optional<std::string> ca_file();

#else

inline std::optional<std::string> outside_base(OutsideService) { return std::nullopt; }
inline bool guard_exempts(std::string_view, std::uint16_t) { return false; }
struct StandIn {
  std::string address;
  std::uint16_t port = 0;
};
inline std::optional<StandIn> stand_in_for(std::string_view) { return std::nullopt; }
inline std::optional<std::string> ca_file() { return std::nullopt; }

#endif

}  // namespace tovik::test_hooks
