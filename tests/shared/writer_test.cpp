/*
 * Pins the exact text that JSON writing produces and the exact errors that JSON reading reports.
 * Results of to_json, append_json and Object are compared byte for byte with literals, so a change
 * of spacing, key order or number form fails here. Sorted keys are checked on two paths, building
 * an Object and rewriting finished text with sort_keys. The last test turns to parse_value and its
 * messages with line and column.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "shared/json/value.hpp"
#include "shared/json/writer.hpp"
#include "shared/model/users.hpp"

namespace tovik::json {
namespace {

TEST(JsonWriter, EscapesOnlyQuoteBackslashAndControlCharacters) {
  struct Case {
    std::string_view text;
    const char* json;
  };
  // The case with control bytes passes its length, 4, because a string_view made from a plain
  // literal would stop at the leading zero byte. Byte 0x7f and the UTF-8 sequences are expected
  // back unescaped.
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"a\nb\tc\rd\be\ff", R"("a\nb\tc\rd\be\ff")"},
      {std::string_view("\x00\x01\x1f\x7f", 4), R"("\u0000\u0001\u001f)"
                                                "\x7f\""},
      {"/slash/ stays", R"("/slash/ stays")"},
      {"h\xC3\xA9llo \xE2\x9C\x93 \xF0\x9F\x98\x80", "\"h\xC3\xA9llo \xE2\x9C\x93 \xF0\x9F\x98\x80\""},
      {"", R"("")"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_json(c.text), c.json);
}

TEST(JsonWriter, NumbersUseShortestRoundTripForm) {
  struct Case {
    double value;
    const char* json;
  };
  // Neighbouring cases mark where the notation switches: 1e15 is written out with a closing .0
  // while 1e16 takes an exponent, and 0.00001234 is written out while 1e-7 is not. The sign of
  // -0.0 survives, and NaN and the infinities, which JSON can't express, become null.
  const Case cases[] = {
      {1.0, "1.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.25, "0.25"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {1e-7, "1e-7"},
      {0.00001234, "0.00001234"},
      {123456.789, "123456.789"},
      {1e16, "1e16"},
      {1e15, "1000000000000000.0"},
      {1.5e300, "1.5e300"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_json(c.value), c.json) << c.value;
}

TEST(JsonWriter, IntegersListsAndOptionals) {
  EXPECT_EQ(to_json(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
  EXPECT_EQ(to_json(std::uint32_t{4294967295u}), "4294967295");
  EXPECT_EQ(to_json(std::vector<std::string>{}), "[]");
  EXPECT_EQ(to_json(std::vector<std::string>{"a", "b"}), R"(["a","b"])");
  EXPECT_EQ(to_json(std::optional<std::string>{}), "null");
  EXPECT_EQ(to_json(std::vector<std::optional<int>>{1, std::nullopt, 3}), "[1,null,3]");
}

TEST(JsonWriter, AppendsToExistingBufferWithoutSeparator) {
  std::string out = "prefix:";
  append_json(out, std::vector<int>{1, 2});
  EXPECT_EQ(out, "prefix:[1,2]");
}

TEST(FreeObject, WritesKeysInAscendingByteOrderAtEveryLevel) {
  Object inner;
  inner.set("z", 1).set("a", true);
  Object answer;
  // Order is by byte, so Zeta comes first: Z is 0x5A and e is 0x65. The object inside the list is
  // sorted as well, while the list keeps the order of the push calls.
  answer.set("message", "hi")
      .set("error", "bad")
      .set("Zeta", 2.5)
      .set("nested", inner)
      .set_null("gone")
      .set("list", Array().push(Object().set("y", 1).set("b", 2)).push("x").push_null());
  EXPECT_EQ(answer.str(),
            R"({"Zeta":2.5,"error":"bad","gone":null,"list":[{"b":2,"y":1},"x",null],)"
            R"("message":"hi","nested":{"a":true,"z":1}})");
}

TEST(FreeObject, SettingAKeyAgainReplacesIt) {
  Object answer;
  answer.set("error", "first").set("error", "second");
  EXPECT_EQ(answer.str(), R"({"error":"second"})");
  EXPECT_EQ(Object().str(), "{}");
}

TEST(FreeObject, RecordsAreRewrittenWithSortedKeys) {
  model::UserSummary user{"u1", "ann", "Ann", std::nullopt, Timestamp{}};
  Object answer;
  answer.set("token", "t").set_record("user", user);
  // An absent avatar is written as null, not left out, and a default Timestamp prints as the Unix
  // epoch.
  EXPECT_EQ(answer.str(), R"({"token":"t","user":{"avatar":null,"created_at":"1970-01-01T00:00:00Z",)"
                          R"("display_name":"Ann","id":"u1","username":"ann"}})");
}

TEST(SortKeys, RewritesAnyJsonKeepingNumbers) {
  // 18446744073709551615 is 2^64 - 1, too large for a signed 64-bit integer and not exact in a
  // double, so a detour through either would change its digits. The 1.0 must not shrink to 1.
  EXPECT_EQ(sort_keys(R"({"b":[{"d":1,"c":-2}],"a":1.0,"e":18446744073709551615,"f":"\u00e9"})"),
            "{\"a\":1.0,\"b\":[{\"c\":-2,\"d\":1}],\"e\":18446744073709551615,\"f\":\"\xC3\xA9\"}");
  EXPECT_EQ(sort_keys("not json"), "not json");
}

TEST(ParseValue, UsesTheReaderErrorTexts) {
  EXPECT_TRUE(parse_value(" {\"a\":[1,2,{\"b\":null}]} \n").has_value());
  struct Case {
    std::string text;
    const char* message;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{\"a\":1} x", "trailing characters at line 1 column 9"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1e400]", "number out of range at line 1 column 6"},
      {std::string(128, '[') + std::string(128, ']'), "recursion limit exceeded at line 1 column 128"},
      {"\"\\q\"", "invalid escape at line 1 column 3"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"{\"a\":1,\n\"b\":tru}", "expected ident at line 2 column 8"},
      // Commas, keys and ends of objects and arrays.
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"{,\"a\":1}", "key must be a string at line 1 column 2"},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_value(c.text);
    ASSERT_FALSE(parsed.has_value()) << c.text;
    EXPECT_EQ(parsed.error().kind, ReadError::Kind::syntax) << c.text;
    EXPECT_EQ(parsed.error().message, c.message) << c.text;
  }
  // The limit lies between two depths: 127 nested lists are read, while the table above has 128
  // refused at the last opening bracket.
  EXPECT_TRUE(parse_value(std::string(127, '[') + std::string(127, ']')).has_value());
}

}  // namespace
}  // namespace tovik::json
