/*
 * Checks the log from file to line: opening and rotating the file, filtering by level and target,
 * and formatting a record. open_log_file yields a descriptor that goes either into a DualWriter or
 * into install_logger, which sets the logger that log_warn writes through. That logger is shared
 * by the whole process, so a test that installs one has to replace it before it ends.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "desktop/core/log.hpp"
#include "tests/support/server_process.hpp"

namespace tovik_app {
namespace {

namespace fs = std::filesystem;

void write_bytes(const fs::path& path, std::size_t size, char fill) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << std::string(size, fill);
}

// Keeps the permission bits and drops the file type, so results compare directly with octal modes.
mode_t mode_of(const fs::path& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info.st_mode & 0777;
}

TEST(LogFile, RotatesOnlyAboveFiveMebibytes) {
  // Rotation happens on opening and needs a size strictly above log_rotate_bytes: a file of
  // exactly that size is still appended to.
  struct Case {
    std::size_t existing;
    bool had_old;
    bool rotated;
  } cases[] = {
      {log_rotate_bytes, false, false},
      {log_rotate_bytes + 1, false, true},
      {log_rotate_bytes + 1, true, true},  // an older .old is replaced
      {0, false, false},
  };
  for (const auto& c : cases) {
    // A new folder for each row keeps one row's .old file from reaching the next.
    tovik::test::TempDir dir;
    const fs::path logs = dir.path() / "logs";
    fs::create_directories(logs);
    write_bytes(logs / "tovik.log", c.existing, 'n');
    if (c.had_old) write_bytes(logs / "tovik.log.old", 3, 'o');
    {
      UniqueFd fd = open_log_file(logs);
      ASSERT_TRUE(fd);
      // The descriptor moves into a temporary writer, which is gone before the sizes are read.
      DualWriter(std::move(fd)).write("line\n");
    }
    if (c.rotated) {
      EXPECT_EQ(fs::file_size(logs / "tovik.log.old"), c.existing);
      // The new log holds just the five bytes of the line written above, as the earlier content
      // moved to .old.
      EXPECT_EQ(fs::file_size(logs / "tovik.log"), 5u);
    } else {
      EXPECT_EQ(fs::file_size(logs / "tovik.log"), c.existing + 5);
      EXPECT_FALSE(fs::exists(logs / "tovik.log.old"));
    }
  }
}

TEST(LogFile, PrivateWhateverTheUmaskAndAbsentWhenLogsIsAFile) {
  tovik::test::TempDir dir;
  // A umask of 0 strips nothing, so the private modes must be set by open_log_file itself.
  const mode_t previous = ::umask(0);
  UniqueFd fd = open_log_file(dir.path() / "logs");
  ::umask(previous);
  ASSERT_TRUE(fd);
  EXPECT_EQ(mode_of(dir.path() / "logs"), 0700u);
  EXPECT_EQ(mode_of(dir.path() / "logs" / "tovik.log"), 0600u);

  // A regular file in place of the folder gives an empty descriptor, not a crash or a file
  // elsewhere.
  write_bytes(dir.path() / "blocked", 1, 'x');
  EXPECT_FALSE(open_log_file(dir.path() / "blocked"));
}

TEST(LogFilter, DefaultLevelAndTargets) {
  // An unset or unreadable setting means info. A target entry covers that target and its children
  // after a double colon, so tovik_app does not match tovik_application. The more specific entry
  // wins: mic_permission=off silences a warning that tovik_app=info would let through.
  struct Case {
    std::optional<std::string_view> setting;
    Level level;
    std::string_view target;
    bool enabled;
  } cases[] = {
      {std::nullopt, Level::info, "tovik_app", true},
      {std::nullopt, Level::debug, "tovik_app", false},
      {"warn", Level::info, "tovik_app", false},
      {"warn", Level::error, "libwebrtc", true},
      {"DEBUG", Level::debug, "x", true},
      {"off", Level::error, "tovik_app", false},
      {"info,libwebrtc=off", Level::error, "libwebrtc", false},
      {"warn,tovik_app=debug", Level::debug, "tovik_app::mic_permission", true},
      {"warn,tovik_app=debug", Level::debug, "tovik_application", false},
      {"error,tovik_app=info,tovik_app::mic_permission=off", Level::warn, "tovik_app::mic_permission", false},
      {"nonsense", Level::info, "tovik_app", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LevelFilter::parse(c.setting).enabled(c.level, c.target), c.enabled)
        << (c.setting ? *c.setting : "(unset)") << " " << c.target;
  }
}

TEST(LogRecord, OneLineWithTimeLevelAndTarget) {
  // The time is in milliseconds since 1970 and printed in UTC, its last three digits becoming
  // .678. INFO is padded to five characters so that targets line up.
  EXPECT_EQ(format_record(Level::info, "tovik_app", "Tovik starting (v0.8.10)", LogStyle::plain, 1767323045678),
            "2026-01-02T03:04:05.678Z INFO  tovik_app: Tovik starting (v0.8.10)");
  EXPECT_EQ(format_record(Level::warn, "t", "m", LogStyle::coloured, 0), "1970-01-01T00:00:00.000Z \x1b[33mWARN \x1b[0m t: m");
}

TEST(LogRecord, ColoursNeverReachTheFile) {
  tovik::test::TempDir dir;
  install_logger(LevelFilter::parse("info"), LogStyle::coloured, open_log_file(dir.path()));
  log_warn("tovik_app", "coloured on the terminal only");
  // Replaces the logger with one that has no file, so later log calls do not write into this
  // test's temporary folder.
  install_logger(LevelFilter::parse("info"), LogStyle::plain, UniqueFd{});
  std::ifstream in(dir.path() / "tovik.log");
  const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The start of the line holds the current time, so only its end can be compared.
  EXPECT_TRUE(file.ends_with(" WARN  tovik_app: coloured on the terminal only\n")) << file;
  EXPECT_EQ(file.find('\x1b'), std::string::npos) << file;
}

}  // namespace
}  // namespace tovik_app
