/*
 * Checks the text form of new ids and the conversion between Timestamp and text in both
 * directions. at() builds instants from a UTC day plus an offset; the timestamp tests compare
 * these with fixed strings, then check that the output of both writers parses back to the same
 * instant.
 */
#include <gtest/gtest.h>

#include <set>

#include "shared/ids.hpp"
#include "shared/time.hpp"

namespace tovik {
namespace {

using namespace std::chrono;

Timestamp at(sys_days day, nanoseconds offset = {}) { return Timestamp{day} + offset; }
constexpr sys_days kNewYear = 2024y / January / 1;

TEST(NewId, IsLowerCaseVersion4Uuid) {
  std::set<std::string> seen;
  for (int i = 0; i < 500; ++i) {
    const std::string id = new_id();
    ASSERT_EQ(id.size(), 36u) << id;
    for (std::size_t k = 0; k < id.size(); ++k) {
      // Hyphens close groups of 8, 4, 4 and 4 digits and leave 12 at the end: 32 digits plus 4
      // hyphens make 36.
      if (k == 8 || k == 13 || k == 18 || k == 23) {
        EXPECT_EQ(id[k], '-') << id;
      } else {
        EXPECT_TRUE((id[k] >= '0' && id[k] <= '9') || (id[k] >= 'a' && id[k] <= 'f')) << id;
      }
    }
    EXPECT_EQ(id[14], '4') << id;
    // This digit carries the UUID variant: its top two bits are 10, which leaves 8, 9, a and b.
    EXPECT_NE(std::string_view("89ab").find(id[19]), std::string_view::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 500u);
}

// The fraction has 0, 3, 6 or 9 digits: 250us needs six, so it is written .000250.
TEST(Timestamp, FractionUsesFewestExactDigits) {
  struct Case {
    nanoseconds offset;
    const char* json;
  };
  const Case cases[] = {
      {0ns, "2024-01-01T00:00:00Z"},
      {120ms, "2024-01-01T00:00:00.120Z"},
      {250us, "2024-01-01T00:00:00.000250Z"},
      {1ns, "2024-01-01T00:00:00.000000001Z"},
      {hours{23} + minutes{59} + seconds{59} + 999999999ns, "2024-01-01T23:59:59.999999999Z"},
      {1s + 100us, "2024-01-01T00:00:01.000100Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_timestamp(at(kNewYear, c.offset)), c.json);
    std::string stored = c.json;
    // The stored form differs only in its ending: the final Z becomes +00:00.
    stored.replace(stored.size() - 1, 1, "+00:00");
    EXPECT_EQ(format_stored_timestamp(at(kNewYear, c.offset)), stored);
  }
  EXPECT_EQ(format_timestamp(Timestamp{}), "1970-01-01T00:00:00Z");
  // Before the epoch the seconds must round down, not toward zero, or this text would fall in
  // 1970.
  EXPECT_EQ(format_timestamp(at(sys_days{1969y / December / 31}, 500ms)), "1969-12-31T00:00:00.500Z");
}

// A numeric offset is subtracted, so 02:30+02:30 is midnight UTC. Fraction digits past the ninth
// are dropped.
TEST(Timestamp, ParsesRfc3339Forms) {
  struct Case {
    const char* text;
    Timestamp expected;
  };
  const Case cases[] = {
      {"2024-01-01T00:00:00Z", at(kNewYear)},
      {"2024-01-01T00:00:00+00:00", at(kNewYear)},
      {"2024-01-01t00:00:00z", at(kNewYear)},
      {"2024-01-01 00:00:00Z", at(kNewYear)},
      {"2024-01-01T02:30:00+02:30", at(kNewYear)},
      {"2023-12-31T23:00:00-01:00", at(kNewYear)},
      {"2024-01-01T00:00:00.120Z", at(kNewYear, 120ms)},
      {"2024-01-01T00:00:00.5+00:00", at(kNewYear, 500ms)},
      {"2024-01-01T00:00:00.1234567891234Z", at(kNewYear, 123456789ns)},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_timestamp(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text;
    EXPECT_EQ(*parsed, c.expected) << c.text;
  }
  for (const char* bad : {"", "2024-01-01", "2024-01-01T00:00:00", "2024-13-01T00:00:00Z", "2024-02-30T00:00:00Z",
                          "2024-01-01T24:00:00Z", "2024-01-01T00:00:00.Z", "2024-01-01T00:00:00Zjunk",
                          "2024-01-01T00:00:00+0000", "x024-01-01T00:00:00Z"}) {
    EXPECT_FALSE(parse_timestamp(bad).has_value()) << bad;
  }
}

TEST(Timestamp, WrittenFormsReadBack) {
  // The braced list needs one element type, so 120ms and 250us are converted to nanoseconds first.
  for (const nanoseconds offset : {0ns, 1ns, nanoseconds{120ms}, nanoseconds{250us}, 86399s + 999999999ns}) {
    const Timestamp instant = at(kNewYear, offset);
    EXPECT_EQ(parse_timestamp(format_timestamp(instant)), instant);
    EXPECT_EQ(parse_timestamp(format_stored_timestamp(instant)), instant);
  }
}

}  // namespace
}  // namespace tovik
