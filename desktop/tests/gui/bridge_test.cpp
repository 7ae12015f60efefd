// Native commands answer only the top frame of our own pages: a frame of another origin gets no
// bridge and is refused whatever it sends, and the main frame never leaves the asset origin.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include <boost/json/serialize.hpp>

#include "desktop/tests/support/host_process.hpp"
#include "desktop/tests/support/static_http_server.hpp"
#include "tests/support/server_process.hpp"

namespace tovik_app::test {
namespace {

// Every command name of the table, as the main page's own calls see them; the frame tries each.
const char* const every_command[] = {
    "show_toast", "take_pending_toast", "show_toast_window", "hide_toast_window", "focus_main_window",
    "flash_main_window", "show_voice_overlay", "hide_voice_overlay", "take_pending_voice_overlay",
    "request_mic_permission", "request_camera_permission", "log_frontend", "read_log_tail", "save_download",
    "set_game_activity_enabled", "check_av1_support", "system_idle_seconds", "start_streaming", "stop_streaming",
    "get_streaming_stats", "set_streaming_preview_enabled", "refresh_streaming_token", "hardware_encode_supported",
    "list_capture_sources", "load_source_thumbnails", "check_screen_recording_permission",
    "open_screen_recording_settings", "set_secret", "get_secret", "delete_secret", "window_close", "shell_open",
    "updater_check", "deep_link_get_current", "app_version",
};

// A page of another origin that tries the host's message handler directly with every command and
// reports what happened to its parent.
std::string frame_page() {
  boost::json::array names;
  for (const char* name : every_command) names.emplace_back(name);
  return R"(<!doctype html><html><body><script>
(async () => {
  const report = { bridge: typeof window.__TOVIK_HOST__, answers: [] };
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tovik;
  for (const command of )" +
         boost::json::serialize(names) + R"() {
    if (!handler) { report.answers.push('no handler'); continue; }
    for (const token of ['', 'guess', undefined]) {
      try {
        await handler.postMessage({ token, command, args: '{"name":"access_token","message":"x","level":"info"}' });
        report.answers.push('answered ' + command);
      } catch (e) {
        report.answers.push(String(e && e.message));
      }
    }
  }
  parent.postMessage(report, '*');
})();
</script></body></html>)";
}

TEST(Bridge, AFrameOfAnotherOriginIsRefusedEveryCommand) {
  StaticHttpServer frames;
  frames.set("/frame.html", 200, frame_page(), "text/html");
  tovik::test::TempDir home;
  HostProcess host({.data_home = home.path(), .env = {{"TOVIK_TEST_FRAME_SOURCE", frames.base()}}});
  host.wait_for_page();

  const boost::json::value report = host.eval(R"(
      return await new Promise((resolve) => {
        window.addEventListener('message', (event) => resolve(event.data));
        const frame = document.createElement('iframe');
        frame.src = ')" + frames.base() + R"(/frame.html';
        document.body.appendChild(frame);
      });)");
  ASSERT_TRUE(report.is_object()) << report;
  EXPECT_EQ(report.at("bridge"), "undefined");
  const auto& answers = report.at("answers").as_array();
  ASSERT_FALSE(answers.empty());
  for (const auto& answer : answers) {
    const std::string text(answer.as_string());
    EXPECT_TRUE(text == "refused: this page may not use the desktop host" || text == "no handler") << text;
  }
  // Nothing the frame asked for happened.
  EXPECT_EQ(host.log().find("[webview] x"), std::string::npos);
  EXPECT_EQ(host.invoke("window_get_all_windows").value, (boost::json::array{"main"}));
  // The top frame's own calls still work.
  EXPECT_EQ(host.invoke("app_version").value, "0.8.10");
}

TEST(Bridge, TheAppsPagesNeverLoadInAFrame) {
  StaticHttpServer frames;
  frames.set("/nest.html", 200, R"(<!doctype html><html><body>
    <iframe src="tovik://localhost/"></iframe><iframe src="tovik://localhost/toast"></iframe>
  </body></html>)", "text/html");
  tovik::test::TempDir home;
  HostProcess host({.data_home = home.path(), .env = {{"TOVIK_TEST_FRAME_SOURCE", frames.base()}}});
  host.wait_for_page();

  host.eval(R"(
      window.framed = [];
      window.addEventListener('message', (event) => { if (event.data && event.data.framed) window.framed.push(event.data.framed); });
      for (const src of [')" + frames.base() + R"(/nest.html', 'tovik://localhost/overlay']) {
        const frame = document.createElement('iframe');
        frame.src = src;
        document.body.appendChild(frame);
      }
      return true;)");
  // Framed by a page of another origin, and by the application's own page.
  for (const char* uri : {"tovik://localhost/", "tovik://localhost/toast", "tovik://localhost/overlay"}) {
    EXPECT_TRUE(eventually([&] { return host.log().contains("refused to show " + std::string(uri) + " inside a frame"); }))
        << uri << "\n" << host.log();
  }
  EXPECT_EQ(host.eval("return window.framed;"), boost::json::array{});
  EXPECT_EQ(host.eval("return location.href;"), "tovik://localhost/");
  EXPECT_EQ(host.invoke("app_version").value, "0.8.10");
}

TEST(Bridge, OnlyTheAppsOwnTopFrameGetsTheMicrophone) {
  StaticHttpServer frames;
  frames.set("/media.html", 200, R"(<!doctype html><html><body><script>
    navigator.mediaDevices.getUserMedia({ audio: true }).then(
      (stream) => { stream.getTracks().forEach((t) => t.stop()); parent.postMessage('granted', '*'); },
      (e) => parent.postMessage(e.name, '*'));
  </script></body></html>)", "text/html");
  tovik::test::TempDir home;
  HostProcess host({.data_home = home.path(), .env = {{"TOVIK_TEST_FRAME_SOURCE", frames.base()}}});
  host.wait_for_page();

  EXPECT_EQ(host.eval(R"(
      const stream = await navigator.mediaDevices.getUserMedia({ audio: true });
      stream.getTracks().forEach((t) => t.stop());
      return 'granted';)"),
            "granted");
  // A frame of another origin (an embedded video, say) is refused.
  EXPECT_EQ(host.eval(R"(
      return await new Promise((resolve) => {
        window.addEventListener('message', (event) => resolve(event.data));
        const frame = document.createElement('iframe');
        frame.src = ')" + frames.base() + R"(/media.html';
        document.body.appendChild(frame);
      });)"),
            "NotAllowedError");
  EXPECT_EQ(host.invoke("request_mic_permission").value, "granted");
  EXPECT_EQ(host.invoke("request_camera_permission").value, "granted");
}

TEST(Bridge, TheMainFrameStaysOnTheAppAndLinksOpenOutside) {
  StaticHttpServer elsewhere;
  elsewhere.set("/page.html", 200, "<html><body>elsewhere</body></html>", "text/html");
  tovik::test::TempDir home;
  const auto opened = home.path() / "opened.txt";
  HostProcess host({.data_home = home.path(), .env = {{"TOVIK_TEST_OPENED_URLS", opened.string()}}});
  host.wait_for_page();

  host.eval("location.href = '" + elsewhere.base() + "/page.html'; return true;");
  host.eval("window.open('https://tovik.app/download'); return true;");
  const auto read_opened = [&] {
    std::ifstream in(opened);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  ASSERT_TRUE(eventually([&] { return read_opened().find("https://tovik.app/download") != std::string::npos; }));
  EXPECT_TRUE(eventually([&] { return read_opened().find(elsewhere.base() + "/page.html") != std::string::npos; }));
  EXPECT_EQ(host.eval("return location.href;"), "tovik://localhost/");
  EXPECT_TRUE(host.invoke("app_version").ok);

  const struct {
    const char* url;
    bool opens;
  } cases[] = {{"https://tovik.app/help", true}, {"mailto:help@tovik.app", true}, {"file:///etc/passwd", false},
               {"javascript:alert(1)", false}};
  for (const auto& c : cases) {
    const Invoked result = host.invoke("shell_open", {{"url", c.url}});
    EXPECT_EQ(result.ok, c.opens) << c.url << ": " << result.error;
  }
  EXPECT_EQ(read_opened().find("file:"), std::string::npos);
}

}  // namespace
}  // namespace tovik_app::test
