/*
 * Pins down how account text is folded: Unicode white space is trimmed at both ends and letters
 * are lower-cased by the full Unicode rules.
 */
#include "server/auth/text.hpp"

#include <gtest/gtest.h>

namespace tovik::auth {
namespace {

TEST(AccountText, EmailsAreTrimmedOfUnicodeSpaceAndLowerCased) {
  const std::pair<std::string, std::string> cases[] = {
      {"  Ann@Example.COM \t\n", "ann@example.com"},
      {"\u3000\u00a0B\u00d6B@example.com\u2003", "b\u00f6b@example.com"},  // ideographic, no-break, em space
      {"\u0130STANBUL@x", "i\u0307stanbul@x"},                             // full mapping of dotted capital I
      {"a b@c", "a b@c"},                                                  // inner space stays
      {"", ""},
      {" \u2028 ", ""},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(normalize_email(input), expected) << input;
}

TEST(AccountText, LowerCasingFoldsBeyondAscii) {
  EXPECT_EQ(to_lower("\u00c4LICE"), to_lower("\u00e4lice"));
  // Capital sigma becomes U+03C2 at the end of a word and U+03C3 elsewhere, so a table that maps
  // one character at a time is not enough.
  EXPECT_EQ(to_lower("\u039f\u0394\u039f\u03a3"), "\u03bf\u03b4\u03bf\u03c2");  // final sigma
  EXPECT_EQ(trim_white_space(" x "), "x");
}

}  // namespace
}  // namespace tovik::auth
