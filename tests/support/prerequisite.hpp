#pragma once

// A prerequisite a test cannot run without, and what its absence means: outside CI a skip with
// the reason; in CI (scripts/test.sh sets TOVIK_CI), which installs and builds everything the
// tests need, a failure, so a missing package, a wrong build option or a taken port never passes
// as a quiet skip.
//
//   TOVIK_REQUIRE(tovik::test::built_with_test_hooks, "needs a build with TOVIK_TEST_HOOKS");
//
// A test that does not apply to a build at all (residency under a sanitizer, say) skips with
// GTEST_SKIP and its reason, in CI too; ctest lists every skip with the rest of the run.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

namespace tovik::test {

inline bool in_ci() {
  const char* value = std::getenv("TOVIK_CI");
  return value != nullptr && *value != '\0' && std::string_view(value) != "0";
}

#if defined(TOVIK_TEST_HOOKS)
inline constexpr bool built_with_test_hooks = true;
#else
inline constexpr bool built_with_test_hooks = false;
#endif

}  // namespace tovik::test

#define TOVIK_REQUIRE(present, reason)                                        \
  do {                                                                        \
    if (!(present)) {                                                         \
      if (::tovik::test::in_ci()) GTEST_FAIL() << "missing in CI: " << reason; \
      GTEST_SKIP() << reason;                                                 \
    }                                                                         \
  } while (false)
