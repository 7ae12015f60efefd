/*
 * Pins the default durations and the text form that overrides them, so a changed default or error
 * message shows up here.
 */
#include "server/base/timings.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tovik {
namespace {

using namespace std::chrono_literals;

TEST(Timings, ShippedDefaults) {
  const Timings shipped;
  EXPECT_EQ(shipped.first_frame_wait, 5s);
  EXPECT_EQ(shipped.ping_interval, 30s);
  EXPECT_EQ(shipped.read_timeout, 45s);
  EXPECT_EQ(shipped.grace_period, 20s);
  EXPECT_EQ(shipped.rate_window, 5s);
  EXPECT_EQ(shipped.auth_rate_window, 60s);
  EXPECT_EQ(shipped.housekeeping_period, 15s);
  EXPECT_EQ(shipped.ringing_limit, 60s);
  EXPECT_EQ(shipped.body_room_wait, 10s);
  EXPECT_EQ(shipped.write_stall, 30s);
  EXPECT_EQ(shipped.orphan_grace, 10min);
}

TEST(Timings, ParsedOverTheDefaultsOrRefusedWithTheEntry) {
  auto parsed = parse_timings("ping_interval=200ms,read_timeout=2s,ringing_limit=1ms");
  ASSERT_TRUE(parsed) << parsed.error();
  // Starts from the defaults, so the comparison also proves that entries not named in the text
  // keep their values.
  Timings expected;
  expected.ping_interval = 200ms;
  expected.read_timeout = 2s;
  expected.ringing_limit = 1ms;
  EXPECT_EQ(*parsed, expected);
  EXPECT_EQ(parse_timings(""), Timings{});

  struct Case {
    const char* text;
    const char* error;
  };
  // Minutes, zero and negative values are refused. The name is judged before the duration: the
  // leading comma makes an empty first entry, reported as an unknown timing and not as a bad
  // duration.
  const Case refused[] = {
      {"pings=1s", "unknown timing `pings`"},
      {"ping_interval", "bad duration `ping_interval`"},
      {"ping_interval=5m", "bad duration `ping_interval=5m`"},
      {"ping_interval=0ms", "bad duration `ping_interval=0ms`"},
      {"ping_interval=-1s", "bad duration `ping_interval=-1s`"},
      {",ping_interval=1s", "unknown timing ``"},
  };
  for (const auto& c : refused) {
    auto result = parse_timings(c.text);
    // Stops the test on an unexpected success, since there would be no error to read below.
    ASSERT_FALSE(result) << c.text;
    EXPECT_EQ(result.error(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace tovik
