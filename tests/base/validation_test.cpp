#include "server/base/validation.hpp"

#include "server/http/refusal.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tovik::validation {
namespace {

// The error body a refusal is answered with, or "" on success.
std::string refusal(const Check& result) {
  if (result) return "";
  const http::Response answer = http::refusal_response(result.error());
  EXPECT_EQ(answer.status, 400u);
  return answer.body;
}

std::string error_body(std::string_view message) { return "{\"error\":\"" + std::string(message) + "\"}"; }

std::string repeat(std::string_view unit, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += unit;
  return out;
}

TEST(ValidateName, TableOfNames) {
  struct Case {
    std::string value;
    std::string expected;  // message after the label, "" when accepted
  };
  const Case cases[] = {
      {"  Lobby  ", ""},
      {"   ", " cannot be empty"},
      {"", " cannot be empty"},
      {"\t\n Lobby \r\n", ""},
      {"\xE2\x80\x8B", " must contain visible characters"},                        // U+200B alone
      {"\xE2\x80\x8B \xE2\x80\x8B", " must contain visible characters"},           // ZWSP, space, ZWSP
      {"\xEF\xBB\xBF\xE2\x81\xA0", " must contain visible characters"},            // U+FEFF U+2060
      {repeat("\xE6\xBC\xA2", 100), ""},                                           // 100 CJK characters
      {repeat("\xE6\xBC\xA2", 101), " must be at most 100 characters"},
      {" " + repeat("a", 100) + " ", ""},
      {"Lob\nby", " cannot contain control characters"},
      {"Lobby\xC2\x85x", " cannot contain control characters"},                    // U+0085 inside
      {"a\x7F", " cannot contain control characters"},
      {"\xC2\xAD" "a", ""},                                                        // soft hyphen + letter
  };
  for (const auto& c : cases) {
    const auto expected = c.expected.empty() ? "" : error_body("Channel name" + c.expected);
    EXPECT_EQ(refusal(validate_name(c.value, "Channel name")), expected) << "value: " << c.value;
  }
}

TEST(ValidateName, MessageStartsWithTheLabel) {
  EXPECT_EQ(refusal(validate_name(repeat("x", 101), "Server name")),
            error_body("Server name must be at most 100 characters"));
}

TEST(ValidateColor, TableOfColors) {
  const std::string refused = error_body("Color must be a hex string like #5865F2");
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {std::nullopt, true},   {"#5865F2", true},   {"#5865f2", true},  {"#aBcDeF", true},
      {"5865F2", false},      {"#5865F", false},   {"#5865F2 ", false}, {"", false},
      {"#5865G2", false},     {"##5865F", false},  {"#\xC3\xA9" "5865", false},
  };
  for (const auto& [color, ok] : cases)
    EXPECT_EQ(refusal(validate_color(color)), ok ? "" : refused) << color.value_or("<absent>");
}

TEST(ValidateUsername, TableOfUsernames) {
  const std::string too_short = error_body("Username must be at least 2 characters");
  const std::string too_long = error_body("Username must be at most 32 characters");
  const std::string bad_char = error_body("Username may only contain letters, numbers, underscores, and hyphens");
  const std::pair<std::string, std::string> cases[] = {
      {"ab", ""},
      {"a", too_short},
      {"", too_short},
      {"\xC3\xA9", too_short},                          // one two-byte letter
      {repeat("a", 32), ""},
      {repeat("a", 33), too_long},
      {repeat("\xD0\x96", 32), ""},                     // 32 Cyrillic letters, 64 bytes
      {"J\xC3\xBCrgen_Caf\xC3\xA9_42", ""},
      {"\xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD", ""},         // Cyrillic
      {"\xD9\xA3\xD9\xA4-x", ""},                       // Arabic-Indic digits (Nd)
      {"x\xE2\x85\xA0", ""},                            // Roman numeral one (Nl)
      {"x\xC2\xBD", ""},                                // vulgar fraction one half (No)
      {"two words", bad_char},
      {"first.last", bad_char},
      {"tab\tname", bad_char},
      {"emoji\xF0\x9F\x98\x80", bad_char},
  };
  for (const auto& [name, expected] : cases)
    EXPECT_EQ(refusal(validate_username(name)), expected) << "username: " << name;
}

}  // namespace
}  // namespace tovik::validation
