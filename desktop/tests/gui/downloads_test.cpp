// save_download through the real save dialog, answered with the keyboard through xdotool.

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tovik_app::test
