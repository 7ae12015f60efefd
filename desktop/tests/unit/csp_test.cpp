/*
 * Checks how a content security policy is put together as one header text. Directives are joined
 * in the order given, separated by a semicolon and a space, and script hashes are added to
 * script-src alone. The built-in directives come from content_policy, which takes its hosts as a
 * parameter, and go through the same assembly.
 */
#include <gtest/gtest.h>

#include "desktop/core/csp.hpp"

namespace tovik_app {
namespace {

TEST(ContentPolicy, DirectivesInOrderWithHashesOnScriptSources) {
  const std::vector<Directive> directives = {
      {"default-src", {"'self'"}},
      {"script-src", {"'self'", "'wasm-unsafe-eval'"}},
      {"style-src", {"'self'", "'unsafe-inline'"}},
  };
  const std::string_view scripts[] = {"'sha256-A'", "'sha256-B'"};
  const std::string_view page[] = {"'sha256-P'"};
  // The spans view the arrays above without owning them, so those arrays must stay alive until the
  // loop ends.
  struct Case {
    std::span<const std::string_view> scripts;
    std::span<const std::string_view> page;
    std::string expected;
  } cases[] = {
      {scripts, page,
       "default-src 'self'; script-src 'self' 'wasm-unsafe-eval' 'sha256-A' 'sha256-B' 'sha256-P'; style-src 'self' "
       "'unsafe-inline'"},
      {scripts, {}, "default-src 'self'; script-src 'self' 'wasm-unsafe-eval' 'sha256-A' 'sha256-B'; style-src 'self' 'unsafe-inline'"},
      {{}, {}, "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; style-src 'self' 'unsafe-inline'"},
  };
  // Hashes follow the sources already in script-src, the scripts list before the page list: A, B,
  // then P.
  for (const auto& c : cases) EXPECT_EQ(assemble_policy(directives, c.scripts, c.page), c.expected);
}

TEST(ContentPolicy, BuiltInPolicy) {
  const auto policy = assemble_policy(content_policy(PolicyHosts{}), {}, {});
  EXPECT_TRUE(policy.starts_with("default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; worker-src 'self' blob:; "));
  EXPECT_TRUE(policy.ends_with("; frame-ancestors 'none'; base-uri 'self'; form-action 'self'"));
  EXPECT_NE(policy.find("connect-src 'self' http://127.0.0.1:3001 ws://127.0.0.1:3001 https://api.tovik.app"),
            std::string::npos);
  EXPECT_NE(policy.find("style-src 'self' 'unsafe-inline' https://fonts.googleapis.com;"), std::string::npos);

  // One local_server value has to appear as both an http and a ws source. The extra frame source
  // lands after the built-in ones, and the semicolon in the search text shows it closes its
  // directive.
  PolicyHosts test_hosts{.local_server = "127.0.0.1:4100", .extra_frame_sources = {"http://127.0.0.1:4200"}};
  const auto moved = assemble_policy(content_policy(test_hosts), {}, {});
  EXPECT_NE(moved.find("http://127.0.0.1:4100 ws://127.0.0.1:4100"), std::string::npos);
  EXPECT_NE(moved.find("https://www.tiktok.com http://127.0.0.1:4200;"), std::string::npos);
}

}  // namespace
}  // namespace tovik_app
