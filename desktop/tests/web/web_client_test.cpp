// tovik-desktop with the real web client embedded: its pages load from the asset table under the
// policy (the framework's inline start-up scripts run through their hashes), see the bridge and
// answer every route from the table.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "desktop/tests/support/host_process.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/prerequisite.hpp"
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

// Whether 127.0.0.1:3001, where the web build expects its chat server, is free right now.
bool default_port_free() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(3001);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return free;
}

// The application opens signed out and a newcomer registers against the chat server running
// inside it (the web build addresses 127.0.0.1:3001, the embedded server's default). The suite
// runs in a network of its own (run-in-session.sh, TOVIK_OWN_NETWORK), whose loopback nobody else
// uses, so that port is always free there.
TEST(WebClient, OpensSignedOutAndRegistersAgainstTheEmbeddedServer) {
  TOVIK_REQUIRE(default_port_free(), "127.0.0.1:3001 is taken, and this session has no network of its own");
  tovik::test::TempDir home;
  HostProcess host({.data_home = home.path(), .env = {{"JWT_SECRET", "desktop-web-test-secret"}}});
  host.wait_for_page();
  ASSERT_TRUE(eventually([&] { return tovik::test::http_request(3001, "GET", "/api/v1/auth/me").status == 401; }))
      << host.output();
  ASSERT_TRUE(eventually([&] { return host.eval("return !!document.querySelector('section[aria-label=\"Sign in\"]');") == true; }));

  const boost::json::value screen = host.eval(R"(
      const until = async (test) => {
        for (let i = 0; i < 200 && !test(); i++) await new Promise((r) => setTimeout(r, 50));
        return test();
      };
      const button = (text) => Array.from(document.querySelectorAll('button')).find((b) => b.textContent.trim() === text);
      button('[REGISTER]').click();
      await until(() => document.getElementById('reg-user'));
      const fill = (id, value) => {
        const input = document.getElementById(id);
        input.value = value;
        input.dispatchEvent(new Event('input', { bubbles: true }));
      };
      fill('reg-user', 'newcomer');
      fill('reg-display', 'New Comer');
      fill('reg-email', 'newcomer@example.com');
      fill('reg-pass', 'correct-horse-42');
      fill('reg-confirm', 'correct-horse-42');
      await until(() => !button('REGISTER').disabled);
      button('REGISTER').click();
      await until(() => document.body.textContent.includes('VERIFICATION CODE'));
      return document.body.textContent.includes('VERIFICATION CODE');)");
  EXPECT_EQ(screen, true) << host.eval("return document.body.textContent;");
  // The session keeps its token in the keychain, not in the page's storage.
  EXPECT_TRUE(host.invoke("get_secret", {{"name", "access_token"}}).value.is_string());
  EXPECT_EQ(host.eval("return Object.keys(localStorage).some((k) => localStorage.getItem(k).includes('eyJ'));"), false);
  EXPECT_EQ(tovik::test::http_request(3001, "POST", "/api/v1/auth/login",
                                      R"({"username":"newcomer","password":"correct-horse-42"})",
                                      {{"content-type", "application/json"}})
                .status,
            200);
}

}  // namespace
}  // namespace tovik_app::test
