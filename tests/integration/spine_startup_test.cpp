/*
 * Starts the server under chosen settings and judges start-up from outside: exit code, printed
 * output and the files left in a temporary folder. Failure cases pass through env_with and
 * run_server_to_exit, which comes back once the process has ended, so they need a setting that
 * stops start-up. Success cases hold a running TestServer instead and read its output and port.
 * The listening line separates the two outcomes: the tests for running servers look for it, and
 * two of the failure tests require its absence.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support/server_process.hpp"

namespace tovik::test {
namespace {

// PATH plus `extra`; a later entry replaces an earlier one of the same name.
EnvList env_with(const EnvList& extra) {
  // The list begins empty, not as a copy of the runner's environment, so a JWT_SECRET or PORT set
  // on the developer's machine does not enter it.
  EnvList env;
  if (const char* path = std::getenv("PATH")) env.emplace_back("PATH", path);
  for (const auto& [name, value] : extra) {
    // Erasing before appending keeps one entry per name. PORT=4000 followed by PORT=abc leaves
    // just PORT=abc, at the end of the list.
    std::erase_if(env, [&](const auto& item) { return item.first == name; });
    env.emplace_back(name, value);
  }
  return env;
}

bool is_empty_dir(const std::filesystem::path& dir) {
  // A fresh iterator equals the end iterator when there is no entry. A missing folder throws
  // instead of counting as empty.
  return std::filesystem::directory_iterator(dir) == std::filesystem::directory_iterator();
}

std::string trimmed_end(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

TEST(SpineStartup, WithoutJwtSecretItStopsBeforeTouchingAnything) {
  // Two cases share one expected text: the variable absent, and set to bytes that cannot be UTF-8.
  for (const EnvList& extra : {EnvList{}, EnvList{{"JWT_SECRET", "\xFF\xFE"}}}) {
    TempDir dir;
    auto result = run_server_to_exit(env_with(extra), dir.path());
    EXPECT_NE(result.exit_code, 0);
    EXPECT_TRUE(trimmed_end(result.output)
                    .ends_with("JWT_SECRET environment variable must be set. Generate one with: openssl rand -base64 32"))
        << result.output;
    EXPECT_TRUE(is_empty_dir(dir.path()));
  }
}

TEST(SpineStartup, DefaultsPutTheDatabaseAndUploadsInTheWorkingFolder) {
  TempDir dir;
  // The port is chosen here because the run leaves DATABASE_URL, UPLOADS_DIR and HOST unset but
  // must not depend on a default port being free.
  const auto port = std::to_string(free_port());
  // Without HOST the listener takes 127.0.0.1; a bad CORS_ORIGIN stops start-up after the database
  // was prepared, which shows the defaults without leaving a server running.
  auto result = run_server_to_exit(env_with({{"JWT_SECRET", "s"}, {"PORT", port}, {"CORS_ORIGIN", "*"}}), dir.path());
  EXPECT_NE(result.exit_code, 0);
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "uploads"));
  EXPECT_TRUE(std::filesystem::is_regular_file(dir.path() / "tovik.db"));
  EXPECT_EQ(result.output.find("Tovik server listening on"), std::string::npos) << result.output;
}

TEST(SpineStartup, ListeningLineNamesTheConfiguredAddress) {
  TestServer server;
  EXPECT_NE(server.output().find("Tovik server listening on 127.0.0.1:" + std::to_string(server.port())),
            std::string::npos)
      << server.output();
}

TEST(SpineStartup, HostMayBeAName) {
  TestServer server(EnvList{{"HOST", "localhost"}});
  EXPECT_NE(server.output().find("Tovik server listening on localhost:" + std::to_string(server.port())),
            std::string::npos)
      << server.output();
  EXPECT_EQ(server.get("/api/v1/nothing").status, 404);
}

TEST(SpineStartup, FatalErrorsCarryTheirFixedTexts) {
  struct Case {
    EnvList env;
    std::string expected;
  };
  // An entry lists just what differs from the working settings built in the loop below.
  const Case cases[] = {
      {{{"PORT", "abc"}}, "Failed to bind to 127.0.0.1:abc"},
      {{{"PORT", "3001"}, {"HOST", "no-such-host.invalid"}}, "Failed to bind to no-such-host.invalid:3001"},
      {{{"CORS_ORIGIN", "*"}}, "Wildcard origin"},
      {{{"CORS_ORIGIN", "http://a.example\x01"}}, "Invalid origin in allowlist/CORS_ORIGIN"},
      {{{"TOVIK_TEST_TIMINGS", "ping_interval=soon"}}, "Invalid TOVIK_TEST_TIMINGS: bad duration `ping_interval=soon`"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    EnvList settings = {{"JWT_SECRET", "s"},
                        {"DATABASE_URL", "sqlite:" + (dir.path() / "t.db").string() + "?mode=rwc"},
                        {"UPLOADS_DIR", (dir.path() / "up").string()},
                        {"PORT", std::to_string(free_port())}};
    // The case goes after the working settings because env_with lets the later entry win: PORT=abc
    // replaces the free port, while the database and uploads paths stay.
    settings.insert(settings.end(), c.env.begin(), c.env.end());
    EnvList env = env_with(settings);
    auto result = run_server_to_exit(env, dir.path());
    EXPECT_NE(result.exit_code, 0) << c.expected;
    EXPECT_NE(result.output.find(c.expected), std::string::npos) << result.output;
    EXPECT_EQ(result.output.find("Tovik server listening on"), std::string::npos) << result.output;
  }
}

TEST(SpineStartup, BusyPortIsAFatalBindError) {
  // This server keeps its port until the test ends, so the second process meets a port that is
  // really taken. The second has its own database and uploads folder, which leaves the port as the
  // shared resource.
  TestServer first;
  TempDir dir;
  const std::string address = "127.0.0.1:" + std::to_string(first.port());
  auto result = run_server_to_exit(env_with({{"JWT_SECRET", "s"},
                                             {"PORT", std::to_string(first.port())},
                                             {"DATABASE_URL", "sqlite:" + (dir.path() / "t.db").string() + "?mode=rwc"},
                                             {"UPLOADS_DIR", (dir.path() / "up").string()}}),
                                   dir.path());
  EXPECT_NE(result.exit_code, 0);
  EXPECT_NE(result.output.find("Failed to bind to " + address), std::string::npos) << result.output;
}

}  // namespace
}  // namespace tovik::test
