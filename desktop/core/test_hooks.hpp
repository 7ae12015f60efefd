#pragma once

// Seams through which the desktop host's tests point it at loopback stand-ins and drive it. They
// exist only in a build configured with TOVIK_TEST_HOOKS; a shipped build compiles every one of
// them to "no override".
//
//   TOVIK_TEST_CONTROL_SOCKET     Unix socket of the remote control (host/test_control.hpp)
//   TOVIK_TEST_LOCAL_SERVER       host:port of the embedded chat server in the page's policy
//   TOVIK_TEST_FRAME_SOURCE       one more frame source in the page's policy
//   TOVIK_TEST_OPENED_URLS        file that receives the URLs handed to the URL opener, one a
//                                 line, instead of opening them
//   TOVIK_TEST_UPDATE_ENDPOINTS   comma-separated manifest addresses (http to loopback allowed)
//   TOVIK_TEST_UPDATE_PUBLIC_KEY  the update key (Base64 of a minisign public-key file)
//   TOVIK_TEST_UPDATE_INSTALL_PATH  the file an update replaces

#include <optional>
#include <string>

namespace tovik_app::test_hooks {

#if defined(TOVIK_TEST_HOOKS)
// The variable's value when it is set and not empty.
std::optional<std::string> value(const char* name);
#else
inline std::optional<std::string> value(const char*) { return std::nullopt; }
#endif

}  // namespace tovik_app::test_hooks
