#include "server/auth/email_address.hpp"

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

}  // namespace
}  // namespace tovik::auth
