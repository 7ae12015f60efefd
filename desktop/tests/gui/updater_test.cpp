// The updater driven from the page as the web client drives it (check, download with progress
// events, install, restart), against a loopback update server that only test builds may use.

#include <gtest/gtest.h>

#include <fstream>

#include "desktop/core/update_manifest.hpp"
#include "desktop/tests/support/host_process.hpp"
#include "desktop/tests/support/signing_key.hpp"
#include "desktop/tests/support/static_http_server.hpp"
#include "tests/support/server_process.hpp"

namespace tovik_app::test {
namespace {

namespace fs = std::filesystem;

void publish(StaticHttpServer& server, const std::string& package, const std::string& signature) {
  server.set("/package", 200, package);
  server.set("/update.json", 200,
             R"({"version":"0.9.0","notes":"Faster start","packages":{")" + std::string(package_platform) +
                 R"(":{"url":")" + server.base() + R"(/package","signature":")" + signature + R"("}}})",
             "application/json");
}

TEST(Updater, InstallsASignedPackageFromThePageRefusesATamperedOneAndRestarts) {
  tovik::test::TempDir home, keys;
  SigningKey key(keys.path());
  StaticHttpServer updates;
  const fs::path target = home.path() / "installed-tovik-desktop";
  std::ofstream(target) << "old";
  const std::string package(300'000, 'p');
  publish(updates, package, key.sign(package, release_comment("0.9.0")));

  HostProcess host({.data_home = home.path(),
                    .env = {{"TOVIK_TEST_UPDATE_ENDPOINTS", updates.base() + "/update.json"},
                            {"TOVIK_TEST_UPDATE_PUBLIC_KEY", key.public_key()},
                            {"TOVIK_TEST_UPDATE_INSTALL_PATH", target.string()}}});
  host.wait_for_page();
  const Invoked found = host.invoke("updater_check");
  ASSERT_TRUE(found.ok) << found.error;
  EXPECT_EQ(found.value, (boost::json::object{
                             {"version", "0.9.0"}, {"currentVersion", "0.8.10"}, {"notes", "Faster start"}, {"date", nullptr}}));

  const Invoked installed = host.invoke("updater_download_and_install");
  ASSERT_TRUE(installed.ok) << installed.error;
  EXPECT_EQ(read_file(target), package);
  // Progress as the page saw it: Started with the length, chunks adding up to it, then Finished.
  const boost::json::value progress = host.eval(R"(
      const events = window.received.filter((e) => e.name === 'updater-download').map((e) => e.payload);
      const chunks = events.filter((e) => e.event === 'Progress').reduce((sum, e) => sum + e.data.chunkLength, 0);
      return [events[0], chunks, events[events.length - 1]];)");
  EXPECT_EQ(progress, (boost::json::array{boost::json::object{{"event", "Started"}, {"data", {{"contentLength", 300000}}}},
                                          300000, boost::json::object{{"event", "Finished"}}}));

  std::string tampered = package;
  tampered[1000] = 'q';
  publish(updates, tampered, key.sign(package, release_comment("0.9.0")));
  ASSERT_TRUE(host.invoke("updater_check").ok);
  const Invoked refused = host.invoke("updater_download_and_install");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.error, "update refused: the signature does not match the package");
  EXPECT_EQ(read_file(target), package);

  // The restart runs the executable again in place of this one.
  host.invoke_and_let_go("process_restart");
  EXPECT_TRUE(eventually([&] { return host.log().find("Tovik starting") != host.log().rfind("Tovik starting"); },
                         std::chrono::seconds(20)))
      << host.log();
  host.wait_for_page();
  EXPECT_TRUE(host.running());
}

}  // namespace
}  // namespace tovik_app::test
