/*
 * Looks up one environment variable and copies its text, so later changes to the environment leave
 * the result alone.
 */
#include "desktop/core/test_hooks.hpp"

#if defined(TOVIK_TEST_HOOKS)

#include <cstdlib>

namespace tovik_app::test_hooks {

std::optional<std::string> value(const char* name) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return std::nullopt;
  return std::string(text);
}

}  // namespace tovik_app::test_hooks

#endif
