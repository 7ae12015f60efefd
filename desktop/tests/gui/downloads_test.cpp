// save_download through the real save dialog, answered with the keyboard through xdotool.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include "desktop/tests/support/host_process.hpp"
#include "desktop/tests/support/signing_key.hpp"
#include "tests/support/server_process.hpp"

namespace tovik_app::test {
namespace {

namespace fs = std::filesystem;

// Starts save_download in the page without waiting; the page keeps the outcome in window.saved.
void start_save(HostProcess& host, std::string_view filename) {
  host.eval(R"(
      window.saved = undefined;
      window.__TOVIK_HOST__.invoke('save_download', { filename: )" +
            std::string("'") + std::string(filename) + R"(', bytes: [104, 105] })
        .then((path) => (window.saved = { path }), (e) => (window.saved = { error: e.message }));
      return true;)");
}

// Waits for the save dialog and presses `key` in it.
bool answer_dialog(const std::string& key) {
  std::string id;
  const bool shown = eventually([&] {
    id = command_output("xdotool search --onlyvisible --name '^Save File$' 2>/dev/null | head -n 1");
    return !id.empty();
  });
  if (!shown) return false;
  id.erase(id.find_last_not_of(" \n") + 1);
  command_output("xdotool windowfocus --sync " + id + " && sleep 0.3 && xdotool key --clearmodifiers " + key);
  return true;
}

TEST(Downloads, SavedUnderTheBaseNameInDownloadsOrCancelled) {
  tovik::test::TempDir home, config;
  const fs::path downloads = home.path() / "Downloads";
  fs::create_directories(downloads);
  std::ofstream(config.path() / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"" << downloads.string() << "\"\n";
  HostProcess host({.data_home = home.path(), .env = {{"XDG_CONFIG_HOME", config.path().string()}}});
  host.wait_for_page();

  start_save(host, "../../evil.txt");
  ASSERT_TRUE(answer_dialog("Return"));
  ASSERT_TRUE(eventually([&] { return host.eval("return window.saved !== undefined;") == true; }));
  EXPECT_EQ(host.eval("return window.saved;"), (boost::json::object{{"path", (downloads / "evil.txt").string()}}));
  EXPECT_EQ(read_file(downloads / "evil.txt"), "hi");

  start_save(host, "second.txt");
  ASSERT_TRUE(answer_dialog("Escape"));
  ASSERT_TRUE(eventually([&] { return host.eval("return window.saved !== undefined;") == true; }));
  EXPECT_EQ(host.eval("return window.saved;"), (boost::json::object{{"error", "cancelled"}}));
  EXPECT_FALSE(fs::exists(downloads / "second.txt"));
}

// Open save dialogs and a share that is still connecting hold no worker of the host: the keychain
// answers at once all the while, and every dialog still answers when it closes.
TEST(Downloads, OpenDialogsAndAConnectingShareLeaveTheHostAnswering) {
  // A media server that takes the connection and never answers: the share keeps connecting.
  const int silent = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(silent, 8), 0);
  ::getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length);
  const std::string media_url = "ws://127.0.0.1:" + std::to_string(ntohs(address.sin_port));

  tovik::test::TempDir home;
  HostProcess host({.data_home = home.path()});
  host.wait_for_page();
  constexpr int dialogs = 5;
  host.eval(R"(
      window.saves = [];
      for (let i = 0; i < )" + std::to_string(dialogs) + R"(; ++i) {
        window.__TOVIK_HOST__.invoke('save_download', { filename: 'file' + i + '.txt', bytes: [104] })
          .then((path) => window.saves.push(path), (e) => window.saves.push(e.message));
      }
      window.share = window.__TOVIK_HOST__.invoke('start_streaming', {
          sourceId: 'monitor:1', livekitUrl: ')" + media_url + R"(', livekitToken: 't', fps: 15, maxWidth: 0,
          maxHeight: 0 }).then(() => 'started', (e) => e.message);
      return true;)");
  ASSERT_TRUE(eventually([&] {
    return command_output("xdotool search --onlyvisible --name '^Save File$' 2>/dev/null | wc -l") ==
           std::to_string(dialogs) + "\n";
  }));

  // The keychain answers while every dialog is still open: had it waited for a worker, it would
  // answer only once the dialogs closed, and then the saves would be in.
  const Invoked stored = host.invoke("set_secret", {{"name", "access_token"}, {"value", "tok"}});
  ASSERT_TRUE(stored.ok) << stored.error;
  EXPECT_EQ(host.invoke("get_secret", {{"name", "access_token"}}).value, "tok");
  EXPECT_EQ(host.eval("return window.saves.length;"), 0) << "the keychain waited for a worker";

  // One dialog at a time: a key sent while the last one is still closing may reach nothing.
  for (int answered = 0; answered < dialogs; ++answered) {
    bool closed = false;
    for (int attempt = 0; attempt < 3 && !closed; ++attempt) {
      ASSERT_TRUE(answer_dialog("Escape"));
      closed = eventually([&] { return host.eval("return window.saves.length;") == answered + 1; },
                          std::chrono::seconds(3));
    }
    ASSERT_TRUE(closed) << "dialog " << answered + 1 << " did not answer";
  }
  EXPECT_EQ(host.eval("return window.saves.every((answer) => answer === 'cancelled');"), true);
  ::close(silent);
}

}  // namespace
}  // namespace tovik_app::test
