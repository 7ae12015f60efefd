/*
 * Checks the text handling around the log: lines forwarded from the web view on their way in, and
 * the tail of the log file on its way out. Incoming messages are cut to a byte limit, then escaped
 * and prefixed. Outgoing text is cut to a number of characters, then masked. In both directions
 * the cut comes before the rewriting, so the result can be longer than the limit.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "desktop/core/log_text.hpp"
#include "tests/support/server_process.hpp"

namespace tovik_app {
namespace {

TEST(ForwardedLine, CutsAtCharacterBoundaryThenEscapes) {
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  // The limit is 2000 bytes, and a character is kept whole or dropped. With 1998 letters the sign
  // would end at byte 2001, so 1998 remain; with 1997 it ends exactly at 2000 and stays.
  struct Case {
    std::string message;
    std::size_t expected_bytes;  // of the message part
  } cases[] = {
      {std::string(2000, 'a'), 2000},
      {std::string(2001, 'a'), 2000},
      // Byte 2000 falls inside the euro sign: the sign is dropped whole.
      {std::string(1999, 'a') + euro, 1999},
      {std::string(1998, 'a') + euro, 1998},
      {std::string(1997, 'a') + euro, 2000},
  };
  for (const auto& c : cases) {
    const std::string line = forwarded_line(c.message);
    ASSERT_TRUE(line.starts_with("[webview] "));
    // The 10 is the length of the prefix with its space. Neither the letters nor the euro sign are
    // escaped, so the rest equals the cut length.
    EXPECT_EQ(line.size() - 10, c.expected_bytes) << c.message.size();
  }
}

TEST(ForwardedLine, EscapesControlsAndRepairsUtf8) {
  // Line breaks turn into visible escapes, so a message cannot begin a log record of its own.
  // Backslashes are doubled to tell a typed backslash from an escape. The bytes C2 85 are one
  // control character, U+0085, while FF and the unfinished C3 each become a replacement character.
  // Valid accents and emoji pass unchanged.
  struct Case {
    std::string message;
    std::string logged;
  } cases[] = {
      {"two\nlines", "[webview] two\\nlines"},
      {"fake\r\n2026-01-01 INFO forged", "[webview] fake\\r\\n2026-01-01 INFO forged"},
      {"tab\there", "[webview] tab\\there"},
      {"bell\x07 esc\x1b[31m", "[webview] bell\\x07 esc\\x1b[31m"},
      {"del\x7f", "[webview] del\\x7f"},
      {"c1 \xC2\x85 next line", "[webview] c1 \\u{85} next line"},
      {"back\\slash", "[webview] back\\\\slash"},
      {"broken \xFF\xC3 bytes", "[webview] broken \xEF\xBF\xBD\xEF\xBF\xBD bytes"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "[webview] caf\xC3\xA9 \xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(forwarded_line(c.message), c.logged);
}

TEST(ForwardedLine, LevelIsExactErrorOrWarnElseInfo) {
  // The comparison is case-sensitive and exact; whatever else arrives, even debug or an empty
  // text, is logged as info.
  const std::pair<std::string, Level> cases[] = {
      {"error", Level::error}, {"warn", Level::warn}, {"WARN", Level::info},  {"Error", Level::info},
      {"info", Level::info},   {"debug", Level::info}, {"", Level::info}, {"warning", Level::info},
  };
  for (const auto& [text, level] : cases) EXPECT_EQ(forwarded_level(text), level) << text;
}

TEST(LogTail, LengthLimits) {
  // No request means 12000 characters, larger requests are capped at 16000, and smaller ones, zero
  // included, are kept.
  EXPECT_EQ(tail_length(std::nullopt), 12000u);
  EXPECT_EQ(tail_length(50000), 16000u);
  EXPECT_EQ(tail_length(16000), 16000u);
  EXPECT_EQ(tail_length(10), 10u);
  EXPECT_EQ(tail_length(0), 0u);
  // Counts characters, not bytes: the last two here take five bytes.
  EXPECT_EQ(last_chars("ab\xC3\xA9\xE2\x82\xAC", 2), "\xC3\xA9\xE2\x82\xAC");
  EXPECT_EQ(last_chars("abc", 10), "abc");
}

TEST(LogTail, MasksSignedTokensAndAssignments) {
  // 3 + 17 + 1 + 10 + 1 + 9 makes 41 characters, the shortest length that is masked; the same text
  // cut to 40 stays.
  const std::string jwt41 = "eyJ" + std::string(17, 'a') + "." + std::string(10, 'b') + "." + std::string(9, 'c');
  ASSERT_EQ(jwt41.size(), 41u);
  const std::string jwt40 = jwt41.substr(0, 40);
  const std::string one_dot = "eyJ" + std::string(30, 'a') + "." + std::string(10, 'b');
  // A signed token needs two dots and is found even straight after another letter. For assignments
  // the name matches in either case and as the end of a longer name, as in mykey. The value runs
  // up to whitespace, an ampersand or a quote, and an empty value is left as it is, which is why
  // key followed by a quoted text stays unchanged.
  struct Case {
    std::string text;
    std::string masked;
  } cases[] = {
      {"auth " + jwt41 + " ok", "auth [redacted-jwt] ok"},
      {"auth " + jwt40 + " ok", "auth " + jwt40 + " ok"},
      {"one " + one_dot, "one " + one_dot},
      {"x" + jwt41 + "\"", "x[redacted-jwt]\""},
      {"GET /ws?token=abc123&room=9", "GET /ws?token=[redacted]&room=9"},
      {"ToKeN=Secret next", "ToKeN=[redacted] next"},
      {"api_key=\"", "api_key=\""},
      {"key=\"quoted\"", "key=\"quoted\""},
      {"key=k1 then token=t1", "key=[redacted] then token=[redacted]"},
      {"a key=1&token=2'", "a key=[redacted]&token=[redacted]'"},
      {"mykey=v\ttoken=\n", "mykey=[redacted]\ttoken=\n"},
      {"nothing here", "nothing here"},
      {"eyJ short", "eyJ short"},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_credentials(c.text), c.masked) << c.text;
}

TEST(LogTail, ReadsTheEndOfTheCurrentFileOnly) {
  tovik::test::TempDir dir;
  EXPECT_EQ(read_log_tail(dir.path(), std::nullopt), "");  // no file yet
  {
    // Both streams close at the end of this block, so their content is on disk before the reads.
    std::ofstream old(dir.path() / "tovik.log.old");
    old << "rotated token=old\n";
    std::ofstream log(dir.path() / "tovik.log");
    log << std::string(20000, 'x') << "\xC3\xA9 token=tail";
  }
  // The last 20 characters are cut first ("xxxxxxxx", "é" and " token=tail"), then masked.
  EXPECT_EQ(read_log_tail(dir.path(), 20), "xxxxxxxx\xC3\xA9 token=[redacted]");
  const std::string whole = read_log_tail(dir.path(), std::nullopt);
  // The default cut keeps 12000 characters. The accented letter and the token text take 12 of
  // them, leaving 11988 of the x characters, and masking then lengthens the text.
  EXPECT_EQ(whole, std::string(11988, 'x') + "\xC3\xA9 token=[redacted]");
  EXPECT_EQ(read_log_tail(dir.path(), 0), "");
  {
    std::ofstream log(dir.path() / "tovik.log", std::ios::trunc);
    log << "bad \xFF byte";
  }
  // Invalid UTF-8 in the file gives an empty tail, whereas forwarded_line repairs such bytes.
  EXPECT_EQ(read_log_tail(dir.path(), std::nullopt), "");
}

}  // namespace
}  // namespace tovik_app
