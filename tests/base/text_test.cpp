/*
 * Pins the text helpers for percent-decoding, UTF-8 and Unicode case with small pairs of input and
 * expected output. Lenient and strict decoding must treat the same broken escapes differently, and
 * repaired text is passed back through the validator, so repair and validation have to agree.
 */
#include "server/base/text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tovik::text {
namespace {

TEST(PercentDecode, DecodesEscapesAndKeepsMalformedOnes) {
  EXPECT_EQ(percent_decode("a%20b"), "a b");
  // Three escapes decode byte by byte into the UTF-8 form of one check mark.
  EXPECT_EQ(percent_decode("%e2%9c%93"), "\xE2\x9C\x93");
  EXPECT_EQ(percent_decode("100%"), "100%");
  EXPECT_EQ(percent_decode("%zz%4"), "%zz%4");
  // A plus sign stays, unlike in form decoding, where it means a space.
  EXPECT_EQ(percent_decode("a+b"), "a+b");
}

TEST(PercentDecodeStrict, DecodesEscapesAndNamesTheBrokenOnes) {
  struct Case {
    std::string input;
    std::string expected;  // decoded text, or the error
  };
  const Case cases[] = {
      {"a%20b", "a b"},
      {"%2Fdata%2ftovik.db", "/data/tovik.db"},
      {"plain+text", "plain+text"},
      {"100%", "incomplete percent-encoding"},
      {"%4", "incomplete percent-encoding"},
      {"%zz", "invalid percent-encoding"},
      {"ok%4g", "invalid percent-encoding"},
  };
  for (const auto& c : cases) {
    auto decoded = percent_decode_strict(c.input);
    // Text and error share one column, so each row also fixes the exact error message.
    EXPECT_EQ(decoded ? *decoded : decoded.error(), c.expected) << c.input;
  }
}

TEST(Utf8, AcceptsWellFormedAndRefusesTheRest) {
  EXPECT_TRUE(is_valid_utf8("plain"));
  EXPECT_TRUE(is_valid_utf8("\xF0\x9F\x91\x8D"));
  EXPECT_FALSE(is_valid_utf8("\xFF"));
  EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));          // overlong
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));      // surrogate
  EXPECT_FALSE(is_valid_utf8("\xE2\x9C"));          // truncated
  EXPECT_FALSE(is_valid_utf8("\xF4\x90\x80\x80"));  // above U+10FFFF
}

TEST(Utf8, IllFormedSequencesBecomeReplacementCharacters) {
  // A cut-off but valid beginning becomes one replacement character, while a surrogate's three
  // bytes become three, because ED cannot be followed by A0. The split literals keep "b" from
  // being read as part of the hex escape.
  const std::pair<std::string, std::string> cases[] = {
      {"plain \xF0\x9F\x91\x8D", "plain \xF0\x9F\x91\x8D"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"cut \xE2\x9C", "cut \xEF\xBF\xBD"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"", ""},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(to_valid_utf8(input), expected);
    EXPECT_TRUE(is_valid_utf8(to_valid_utf8(input)));
  }
}

TEST(Utf8, FirstAndLastCharactersNeverSplitOne) {
  const std::string text = "a\u00e9\u65e5\U0001F600z";  // 1, 2, 3, 4 and 1 bytes
  EXPECT_EQ(first_chars(text, 0), "");
  EXPECT_EQ(first_chars(text, 2), "a\u00e9");
  // Counts are in characters: these four take 1 + 2 + 3 + 4 = 10 bytes.
  EXPECT_EQ(first_chars(text, 4), "a\u00e9\u65e5\U0001F600");
  EXPECT_EQ(first_chars(text, 99), text);
  EXPECT_EQ(last_chars(text, 0), "");
  EXPECT_EQ(last_chars(text, 2), "\U0001F600z");
  EXPECT_EQ(last_chars(text, 4), "\u00e9\u65e5\U0001F600z");
  EXPECT_EQ(last_chars(text, 99), text);
}

TEST(UnicodeText, LowerCasingFoldsBeyondAscii) {
  EXPECT_EQ(to_lower("\u00c4LICE"), to_lower("\u00e4lice"));
  // The last sigma takes its word-final form, so lower-casing has to look at the neighbouring
  // letters.
  EXPECT_EQ(to_lower("\u039f\u0394\u039f\u03a3"), "\u03bf\u03b4\u03bf\u03c2");  // final sigma
  EXPECT_EQ(trim_white_space(" x "), "x");
}

}  // namespace
}  // namespace tovik::text
