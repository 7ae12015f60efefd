/*
 * Checks where the app keeps its data, how that folder is created and which environment defaults
 * the embedded server gets from it. Environment access goes through a lookup function, so the
 * tests pass in maps and leave the real process environment alone.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>

#include "desktop/core/data_folder.hpp"
#include "tests/support/server_process.hpp"

namespace tovik_app {
namespace {

// The map moves into the returned lambda, which therefore outlives the call. An unset name gives
// nullopt while a name set to an empty string gives that string, a difference the server plan
// depends on.
EnvLookup env_of(std::map<std::string, std::string> values) {
  return [values = std::move(values)](const char* name) -> std::optional<std::string> {
    const auto found = values.find(name);
    return found == values.end() ? std::nullopt : std::optional(found->second);
  };
}

TEST(DataFolder, UserDataFolderFollowsXdgThenHome) {
  EXPECT_EQ(user_data_dir(env_of({{"XDG_DATA_HOME", "/x/data"}, {"HOME", "/home/u"}})), "/x/data");
  // A relative XDG_DATA_HOME is ignored and the HOME path is used.
  EXPECT_EQ(user_data_dir(env_of({{"XDG_DATA_HOME", "relative"}, {"HOME", "/home/u"}})), "/home/u/.local/share");
  EXPECT_EQ(user_data_dir(env_of({{"HOME", "/home/u"}})), "/home/u/.local/share");
}

TEST(DataFolder, CreatedPrivateWhateverTheUmask) {
  tovik::test::TempDir dir;
  // With a umask of 0 nothing is stripped from the requested mode, so 0700 has to come from the
  // function itself. The umask belongs to the whole process and is restored before an assertion
  // can leave the test.
  const mode_t previous = ::umask(0);
  auto folder = prepare_data_folder(dir.path() / "deep" / "share");
  ::umask(previous);
  ASSERT_TRUE(folder) << folder.error();
  EXPECT_EQ(folder->root, dir.path() / "deep" / "share" / "com.tovik.app");
  struct stat info {};
  ASSERT_EQ(::stat(folder->root.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  // The temporary stream closes at the end of the statement, leaving a regular file where a parent
  // folder is needed.
  std::ofstream(dir.path() / "file") << "x";
  auto blocked = prepare_data_folder(dir.path() / "file");
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().starts_with("Failed to create app data directory"));
}

TEST(DataFolder, ServerEnvironmentDefaultsAndSecret) {
  const DataFolder folder{"/d/com.tovik.app"};
  using Vars = std::vector<std::pair<std::string, std::string>>;
  // A variable that is set, even to an empty string, gets no default. JWT_SECRET has three
  // outcomes: unset, empty, or filled, and the server starts for the last.
  struct Case {
    std::map<std::string, std::string> env;
    Vars defaults;
    EmbeddedServer server;
  } cases[] = {
      {{},
       {{"DATABASE_URL", "sqlite:/d/com.tovik.app/tovik.db?mode=rwc"}, {"UPLOADS_DIR", "/d/com.tovik.app/uploads"}},
       EmbeddedServer::secret_unset},
      {{{"DATABASE_URL", ""}, {"UPLOADS_DIR", "/u"}, {"JWT_SECRET", "s"}}, {}, EmbeddedServer::start},
      {{{"DATABASE_URL", "sqlite:x.db"}, {"JWT_SECRET", ""}},
       {{"UPLOADS_DIR", "/d/com.tovik.app/uploads"}},
       EmbeddedServer::secret_empty},
  };
  for (const auto& c : cases) {
    const auto plan = plan_server_environment(env_of(c.env), folder);
    EXPECT_EQ(plan.defaults, c.defaults);
    EXPECT_EQ(plan.server, c.server);
  }
  const auto odd = plan_server_environment(env_of({}), DataFolder{"/h/100%?#/com.tovik.app"});
  // Percent, question mark and hash in the path become %25, %3F and %23, so the one bare question
  // mark left is the start of the query. DATABASE_URL has to be the first default.
  EXPECT_EQ(odd.defaults[0].second, "sqlite:/h/100%25%3F%23/com.tovik.app/tovik.db?mode=rwc");
}

}  // namespace
}  // namespace tovik_app
