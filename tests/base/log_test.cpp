/*
 * Covers how a setting string selects a level and what then reaches each output stream.
 * ScopedLevel puts a level in force for one block, and write_one_of_each sends one message per
 * level while both streams are captured. Debug and info lines belong on stdout, error lines on
 * stderr.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "server/base/log.hpp"

namespace tovik::log {
namespace {

TEST(Log, LevelComesFromTheDefaultOrTheServersOwnTarget) {
  struct Case {
    std::optional<std::string_view> setting;
    Level expected;
  };
  // Names outside the three levels map to a near one: trace becomes debug, while warn and off
  // become error, so errors stay on. A bare word sets the default, and a tovik_server entry with a
  // known level overrides it in either order.
  const Case cases[] = {
      {std::nullopt, Level::info},
      {"", Level::info},
      {"debug", Level::debug},
      {"trace", Level::debug},
      {"info", Level::info},
      {"warn", Level::error},
      {"off", Level::error},
      {"loud", Level::info},                                // unknown: the default stays
      {"warn,tovik_app=debug", Level::error},               // another target's level is not ours
      {"warn,tovik_server=debug", Level::debug},            // ours wins over the default
      {"tovik_server=info,debug", Level::info},
      {"tovik_server=shout,debug", Level::debug},           // an unknown level for ours is ignored
  };
  for (const auto& c : cases) {
    EXPECT_EQ(level_from_setting(c.setting), c.expected) << c.setting.value_or("(unset)");
  }
}

struct Written {
  std::string out;
  std::string err;
};

// Googletest allows one capture per stream at a time, so both captures are ended here before the
// caller can start another.
Written write_one_of_each() {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  // The argument is itself a pair of braces and must come out verbatim, not be taken as a second
  // placeholder.
  debug("[VOICE-DIAG] {}", "{}");
  info("Tovik server listening on {}", "127.0.0.1:3001");
  error("Failed to {}", "send");
  Written written;
  written.err = ::testing::internal::GetCapturedStderr();
  written.out = ::testing::internal::GetCapturedStdout();
  return written;
}

TEST(Log, EachLevelKeepsItsStreamAndErrorsAreNeverDropped) {
  {
    const ScopedLevel level(Level::info);
    const auto written = write_one_of_each();
    EXPECT_EQ(written.out, "Tovik server listening on 127.0.0.1:3001\n");
    EXPECT_EQ(written.err, "Failed to send\n");
  }
  {
    const ScopedLevel level(Level::debug);
    const auto written = write_one_of_each();
    EXPECT_EQ(written.out, "[VOICE-DIAG] {}\nTovik server listening on 127.0.0.1:3001\n");
    EXPECT_EQ(written.err, "Failed to send\n");
  }
  {
    const ScopedLevel level(Level::error);
    const auto written = write_one_of_each();
    EXPECT_EQ(written.out, "");
    EXPECT_EQ(written.err, "Failed to send\n");
  }
  // With the scopes closed, the earlier level is back in force.
  EXPECT_TRUE(enabled(Level::info));
  EXPECT_FALSE(enabled(Level::debug));
}

TEST(Log, ControlCharactersFromOutsideAreWrittenEscaped) {
  const ScopedLevel level(Level::info);
  // A registration address that tries to end the line, forge another and recolour the terminal.
  const std::string address = "x@y\r\n2026-01-01 Tovik server listening on evil\x1b[2J\x7f\tend";
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  error("Failed to send verification email to {}: {}", address, "no route");
  info("{}", address);
  const std::string err = ::testing::internal::GetCapturedStderr();
  const std::string out = ::testing::internal::GetCapturedStdout();
  // Carriage return, newline and tab get their short escapes, other control bytes a hex one. The
  // newline that ends the record is added by the logger and stays real.
  const std::string escaped = "x@y\\r\\n2026-01-01 Tovik server listening on evil\\x1b[2J\\x7f\\tend";
  EXPECT_EQ(err, "Failed to send verification email to " + escaped + ": no route\n");
  EXPECT_EQ(out, escaped + "\n");
  // The dash holds the bytes 0x80 and 0x94, which look like control codes when judged singly;
  // escaping them would ruin the text.
  const std::string utf8 = "caf\xC3\xA9 \xE2\x80\x94 ok";
  ::testing::internal::CaptureStderr();
  error("{}", utf8);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), utf8 + "\n") << "text above 0x7f is left alone";
}

}  // namespace
}  // namespace tovik::log
