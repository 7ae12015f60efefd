#include "server/http/rate_limit.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace tovik {
namespace {

using namespace std::chrono_literals;

struct FakeClock {
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point{} + 1000h;
  RateLimiter::Clock function() {
    return [this] { return now; };
  }
};

TEST(RateLimiter, FixedWindowAllowsMaxThenRefusesUntilItRunsOut) {
  FakeClock clock;
  RateLimiter limiter(10, 60, clock.function());
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(limiter.check("k")) << i;
  EXPECT_FALSE(limiter.check("k"));
  clock.now += 30s;
  EXPECT_FALSE(limiter.check("k"));  // refused hits neither move nor restart the window
  clock.now += 30s;                  // exactly 60 s after the start: still the old window
  EXPECT_FALSE(limiter.check("k"));
  clock.now += 1ns;
  EXPECT_TRUE(limiter.check("k"));  // a new window with count 1
  for (int i = 0; i < 9; ++i) EXPECT_TRUE(limiter.check("k")) << i;
  EXPECT_FALSE(limiter.check("k"));
}

TEST(RateLimiter, ARefusedHitTellsTheWholeSecondsUntilItsWindowFreesASlot) {
  struct Case {
    std::chrono::nanoseconds into_window;
    std::chrono::seconds retry_after;
  };
  const Case cases[] = {
      {0s, 61s},      // the window's last instant still belongs to it: 60 s are not enough
      {30s, 31s},
      {59500ms, 1s},  // half a second left rounds up
      {60s, 1s},      // the last instant itself
  };
  for (const auto& c : cases) {
    FakeClock clock;
    RateLimiter limiter(2, 60, clock.function());
    ASSERT_TRUE(limiter.check("k"));
    ASSERT_TRUE(limiter.check("k"));
    EXPECT_FALSE(limiter.check("k"));  // a refused hit neither moves nor restarts the window
    clock.now += c.into_window;
    const auto hit = limiter.check("k");
    EXPECT_FALSE(hit);
    EXPECT_EQ(hit.retry_after, c.retry_after) << c.into_window.count();
    clock.now += hit.retry_after;
    EXPECT_TRUE(limiter.check("k")) << "after the wait, " << c.into_window.count();
  }
}

TEST(RateLimiter, KeysAreCountedSeparately) {
  FakeClock clock;
  RateLimiter limiter(1, 60, clock.function());
  EXPECT_TRUE(limiter.check("a"));
  EXPECT_TRUE(limiter.check("b"));
  EXPECT_FALSE(limiter.check("a"));
}

TEST(RateLimiter, PeekTellsALockOutWithoutCounting) {
  FakeClock clock;
  RateLimiter limiter(5, 900, clock.function());
  EXPECT_FALSE(limiter.peek("login:alice"));
  EXPECT_EQ(limiter.size(), 0u);  // peek creates nothing
  for (int i = 0; i < 4; ++i) limiter.check("login:alice");
  EXPECT_FALSE(limiter.peek("login:alice"));
  limiter.check("login:alice");
  EXPECT_TRUE(limiter.peek("login:alice"));
  EXPECT_TRUE(limiter.peek("login:alice"));  // still 5: peek counted nothing
  EXPECT_FALSE(limiter.check("login:alice"));
  clock.now += 900s + 1ms;
  EXPECT_FALSE(limiter.peek("login:alice"));
  clock.now -= 1s;
  EXPECT_TRUE(limiter.peek("login:alice"));
  limiter.reset("login:alice");
  EXPECT_FALSE(limiter.peek("login:alice"));
  limiter.reset("never-seen");
  EXPECT_EQ(limiter.size(), 0u);
}

TEST(RateLimiter, CleanupRemovesOnlyRunOutWindows) {
  FakeClock clock;
  RateLimiter limiter(3, 60, clock.function());
  limiter.check("old");
  clock.now += 30s;
  limiter.check("new");
  clock.now += 31s;
  limiter.cleanup();
  EXPECT_EQ(limiter.size(), 1u);
  EXPECT_FALSE(limiter.peek("old"));
  limiter.check("new");
  limiter.check("new");
  EXPECT_TRUE(limiter.peek("new"));
}

TEST(RateLimiter, FullMapRefusesNewKeysUnlessTheSweepFreesRoom) {
  FakeClock clock;
  RateLimiter limiter(2, 60, clock.function());
  limiter.check("early");
  clock.now += 30s;
  for (std::size_t i = 1; i < RateLimiter::max_keys; ++i) ASSERT_TRUE(limiter.check("key" + std::to_string(i)));
  ASSERT_EQ(limiter.size(), RateLimiter::max_keys);

  EXPECT_FALSE(limiter.check("newcomer"));  // nothing expired yet
  EXPECT_EQ(limiter.size(), RateLimiter::max_keys);
  EXPECT_FALSE(limiter.peek("newcomer"));
  EXPECT_TRUE(limiter.check("key7"));  // keys already held are counted as usual
  EXPECT_FALSE(limiter.check("key7"));

  clock.now += 31s;  // "early" has run out
  EXPECT_TRUE(limiter.check("newcomer"));
  EXPECT_EQ(limiter.size(), RateLimiter::max_keys);
}

TEST(RateLimiter, NewKeysAtTheCapSweepOnlyWhenAWindowCanHaveRunOut) {
  FakeClock clock;
  RateLimiter limiter(2, 60, clock.function());
  const auto start = clock.now;
  for (std::size_t i = 0; i < RateLimiter::max_keys; ++i) {
    ASSERT_TRUE(limiter.check("key" + std::to_string(i)));
    clock.now += 100us;  // key i starts at start + i * 100 us
  }
  const auto sweeps_when_full = limiter.sweeps();

  // A flood of new keys while every window is live: all refused, at most one sweep per tick.
  int ticks = 0;
  for (int i = 0; i < 10'000; ++i) {
    if (i % 100 == 0) {
      clock.now += 1ms;
      ++ticks;
    }
    ASSERT_FALSE(limiter.check("flood" + std::to_string(i))) << i;
  }
  EXPECT_LE(limiter.sweeps() - sweeps_when_full, static_cast<std::uint64_t>(ticks));
  EXPECT_EQ(limiter.size(), RateLimiter::max_keys);

  // Keys 0 to 499 have run out (key 500 is exactly 60 s old): one sweep makes room for 500 newcomers.
  clock.now = start + 60s + 50ms;
  const auto sweeps_before = limiter.sweeps();
  int admitted = 0;
  for (int i = 0; i < 1'000; ++i) admitted += limiter.check("newcomer" + std::to_string(i)) ? 1 : 0;
  EXPECT_EQ(admitted, 500);
  EXPECT_EQ(limiter.sweeps() - sweeps_before, 1u);
  EXPECT_EQ(limiter.size(), RateLimiter::max_keys);
  EXPECT_TRUE(limiter.check("key500"));  // still in its first window: the second hit is allowed
  EXPECT_FALSE(limiter.check("key500"));
}

http::Request request_from(std::optional<std::string> peer, std::optional<std::string> forwarded) {
  http::Request request;
  request.peer_ip = std::move(peer);
  if (forwarded) request.headers.add("X-Forwarded-For", *forwarded);
  return request;
}

TEST(GetClientIp, TakesTheLastForwardedAddressOnlyWhenProxiesAreTrusted) {
  struct Case {
    std::optional<std::string> peer;
    std::optional<std::string> forwarded;
    bool trust;
    std::string expected;
  };
  const Case cases[] = {
      {"10.0.0.1", "203.0.113.5, 198.51.100.7", true, "198.51.100.7"},
      {"10.0.0.1", "203.0.113.5,  198.51.100.7 \t", true, "198.51.100.7"},
      {"10.0.0.1", "198.51.100.7", false, "10.0.0.1"},
      {"10.0.0.1", "203.0.113.5,", true, "10.0.0.1"},
      {"10.0.0.1", "203.0.113.5, not-an-ip", true, "10.0.0.1"},
      {"10.0.0.1", "198.51.100.7:8080", true, "10.0.0.1"},
      {"10.0.0.1", "\xC3\xA9, 198.51.100.7", true, "10.0.0.1"},
      {"10.0.0.1", "[2001:db8::1]", true, "10.0.0.1"},
      {"10.0.0.1", "fe80::1%eth0", true, "10.0.0.1"},
      {"10.0.0.1", "01.2.3.4", true, "10.0.0.1"},
      {"10.0.0.1", "2001:DB8:0:0:0:0:0:1", true, "2001:db8::1"},
      {"::1", std::nullopt, true, "::1"},
      {std::nullopt, std::nullopt, false, "unknown"},
      {std::nullopt, "198.51.100.7", true, "198.51.100.7"},
      {std::nullopt, "garbage", true, "unknown"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(get_client_ip(request_from(c.peer, c.forwarded), c.trust), c.expected)
        << (c.forwarded ? *c.forwarded : "(no header)") << " trust=" << c.trust;
  }
}

TEST(GetClientIp, UsesTheFirstForwardedHeaderOnly) {
  http::Request request = request_from("10.0.0.1", "198.51.100.7");
  request.headers.add("x-forwarded-for", "203.0.113.9");
  EXPECT_EQ(get_client_ip(request, true), "198.51.100.7");
}

}  // namespace
}  // namespace tovik
