// The host's start: the main page from the embedded table under its policy, the log with its
// rotation and start line, the private data folder, a second launch and closing the main window.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "desktop/tests/support/host_process.hpp"
#include "tests/support/server_process.hpp"

namespace tovik_app::test {
namespace {

namespace fs = std::filesystem;

mode_t mode_of(const fs::path& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info.st_mode & 0777;
}

TEST(StartUp, LoadsTheEmbeddedMainPageAndRotatesAnOversizedLog) {
  tovik::test::TempDir home;
  const fs::path logs = home.path() / "com.tovik.app" / "logs";
  fs::create_directories(logs);
  std::ofstream(logs / "tovik.log", std::ios::binary) << std::string(5'242'881, 'x');

  HostProcess host({.data_home = home.path(), .env = {{"JWT_SECRET", ""}}});
  host.wait_for_page();

  // The page's inline start-up script ran (its hash is in the policy), the bridge is there.
  EXPECT_EQ(host.eval("return [document.title, document.getElementById('status').textContent, location.href];"),
            (boost::json::array{"TOVIK", "ready", "tovik://localhost/"}));
  // A script the page adds at run time has no hash and is refused by the policy.
  EXPECT_EQ(host.eval(R"(
      const s = document.createElement('script');
      s.textContent = 'window.injected = true;';
      document.body.appendChild(s);
      await new Promise((r) => setTimeout(r, 100));
      return window.injected === true;)"),
            false);
  // Routes are served by the page of their name; unknown paths by the main page.
  EXPECT_EQ(host.eval(R"(
      const toast = await (await fetch('/toast')).text();
      const other = await (await fetch('/no/such/page')).text();
      return [toast.includes('toast.js'), other.includes('id="status"')];)"),
            (boost::json::array{true, true}));

  // A line of the web client reaches the log on one line, and comes back masked.
  ASSERT_TRUE(host.invoke("log_frontend", {{"level", "warn"}, {"message", "[WS] two\nlines token=abc"}}).ok);
  EXPECT_NE(host.log().find(" WARN  tovik_app: [webview] [WS] two\\nlines token=abc\n"), std::string::npos);
  const Invoked tail = host.invoke("read_log_tail", {{"maxChars", 60}});
  ASSERT_TRUE(tail.ok);
  EXPECT_TRUE(std::string_view(tail.value.as_string()).ends_with("[webview] [WS] two\\nlines token=[redacted]\n"))
      << tail.value;

  EXPECT_EQ(fs::file_size(logs / "tovik.log.old"), 5'242'881u);
  const std::string log = host.log();
  EXPECT_NE(log.find(" INFO  tovik_app: Tovik starting (v0.8.10)\n"), std::string::npos) << log;
  EXPECT_NE(log.find("JWT_SECRET is empty — skipping embedded local server."), std::string::npos) << log;
  EXPECT_EQ(mode_of(host.data_folder()), 0700u);
  EXPECT_EQ(mode_of(logs / "tovik.log"), 0600u);
}

TEST(StartUp, SecondLaunchHandsItsArgumentsToTheFirstAndEnds) {
  tovik::test::TempDir home;
  HostOptions options{.data_home = home.path(), .args = {"tovik://invite/first-link"}};
  HostProcess host(options);
  host.wait_for_page();
  EXPECT_EQ(host.invoke("deep_link_get_current").value, (boost::json::array{"tovik://invite/first-link"}));

  HostOptions second = options;
  second.args = {"tovik://invite/abc123", "--unrelated"};
  EXPECT_EQ(run_second_launch(second, std::chrono::seconds(15)), 0);

  const std::string links = "return window.received.filter((e) => e.name === 'deep-link://new-url').map((e) => e.payload);";
  EXPECT_TRUE(eventually([&] { return host.eval(links) != boost::json::array{}; }));
  EXPECT_EQ(host.eval(links), (boost::json::array{boost::json::array{"tovik://invite/abc123"}}));
  const std::string expected_line =
      "second instance launched with args [\"" + desktop_binary() + "\", \"tovik://invite/abc123\", \"--unrelated\"]";
  EXPECT_NE(host.log().find(expected_line), std::string::npos) << host.log();
  // The second launch never started a log of its own.
  EXPECT_EQ(host.log().find("Tovik starting"), host.log().rfind("Tovik starting"));
}

TEST(StartUp, WithoutASessionBusTheDataFolderKeepsOneHost) {
  tovik::test::TempDir home;
  const EnvList no_bus{{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home.path() / "no-bus").string()}};
  HostOptions options{.data_home = home.path(), .env = no_bus};
  HostProcess host(options);
  host.wait_for_page();

  HostOptions second = options;
  second.args = {"tovik://invite/abc123"};
  EXPECT_EQ(run_second_launch(second, std::chrono::seconds(15)), 0);
  const std::string links = "return window.received.filter((e) => e.name === 'deep-link://new-url').map((e) => e.payload);";
  EXPECT_TRUE(eventually([&] { return host.eval(links) == boost::json::array{boost::json::array{"tovik://invite/abc123"}}; }))
      << host.eval(links);
  EXPECT_NE(host.log().find("second instance launched with args [\"" + desktop_binary() + "\", \"tovik://invite/abc123\"]"),
            std::string::npos)
      << host.log();
  EXPECT_EQ(host.log().find("Tovik starting"), host.log().rfind("Tovik starting"));
  EXPECT_TRUE(host.running());
}

TEST(StartUp, ClosingTheMainWindowEndsTheApplication) {
  tovik::test::TempDir home;
  HostProcess host({.data_home = home.path()});
  host.wait_for_page();
  // Closing a secondary window leaves the application running.
  ASSERT_TRUE(host.invoke("show_voice_overlay", {{"payload", boost::json::object{{"participants", boost::json::array{}}}}}).ok);
  host.wait_for_page("voice-overlay");
  host.invoke_and_let_go("window_close", "voice-overlay");
  EXPECT_FALSE(host.wait_exit(std::chrono::milliseconds(500)));
  EXPECT_EQ(host.invoke("window_is_visible", {}, "voice-overlay").value, false);

  host.invoke_and_let_go("window_close");
  EXPECT_EQ(host.wait_exit(std::chrono::seconds(10)), 0);
}

}  // namespace
}  // namespace tovik_app::test
