// tovik-desktop with the real web client embedded: its pages load from the asset table under the
// policy (the framework's inline start-up scripts run through their hashes), see the bridge and
// answer every route from the table.

#include <gtest/gtest.h>

#include "desktop/tests/support/host_process.hpp"
#include "tests/support/server_process.hpp"

namespace tovik_app::test {
namespace {

TEST(WebClient, PagesStartInsideTheHost) {
  tovik::test::TempDir home;
  HostProcess host({.data_home = home.path()});
  host.wait_for_page();
  // The application mounted and knows it runs inside the host.
  EXPECT_TRUE(eventually([&] {
    return host.eval("const root = document.querySelector('.app-root'); return !!root && root.classList.contains('has-titlebar');") ==
           true;
  })) << host.output();
  EXPECT_EQ(host.eval("return document.title;"), "TOVIK");

  // The secondary pages are their own routes, started from relative paths.
  ASSERT_TRUE(host.invoke("show_voice_overlay", {{"payload", boost::json::object{{"participants", boost::json::array{}}}}}).ok);
  host.wait_for_page("voice-overlay");
  EXPECT_TRUE(eventually([&] {
    return host.eval("return !!document.querySelector('main[aria-label=\"Voice overlay\"]');", "voice-overlay") == true;
  })) << host.eval("return document.body.innerHTML;", "voice-overlay");
  EXPECT_EQ(host.log().find("embedded file"), std::string::npos);
}

}  // namespace
}  // namespace tovik_app::test
