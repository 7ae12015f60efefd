/*
 * Checks a fixed-window limiter under a hand-driven clock, then the functions that turn a
 * request's address into a key for it. check counts a hit and says whether it is admitted, peek
 * only reads, and reset and cleanup remove entries. The larger tests fill the table to max_keys to
 * see what gives way: run-out windows first, then live ones, with the most-hit key kept longest.
 */
#include "server/http/rate_limit.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace tovik {
namespace {

using namespace std::chrono_literals;

// The returned function captures this, so the clock must outlive the limiter and stay where it is.
// Each test therefore declares the clock first.
struct FakeClock {
  // Starting 1000 hours after the epoch leaves room to step the clock backwards, as one test does.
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
  // With the hit that opened the window these nine make ten, so the next one is refused.
  for (int i = 0; i < 9; ++i) EXPECT_TRUE(limiter.check("k")) << i;
  EXPECT_FALSE(limiter.check("k"));
}

TEST(RateLimiter, ARefusedHitTellsTheWholeSecondsUntilItsWindowFreesASlot) {
  struct Case {
    std::chrono::nanoseconds into_window;
    std::chrono::seconds retry_after;
  };
  // Each row equals the whole seconds left plus one. At 30 s into a 60 s window that is 30 + 1 =
  // 31; at 59.5 s the half second left counts as 0 whole seconds, giving 1.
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
    // The result converts to bool for admitted or refused and also carries the wait.
    const auto hit = limiter.check("k");
    EXPECT_FALSE(hit);
    EXPECT_EQ(hit.retry_after, c.retry_after) << c.into_window.count();
    // Waiting exactly the told time must be enough: 59.5 s + 1 s = 60.5 s, which is past the
    // window's end.
    clock.now += hit.retry_after;
    EXPECT_TRUE(limiter.check("k")) << "after the wait, " << c.into_window.count();
  }
}

TEST(RateLimiter, KeysAreCountedSeparately) {
  FakeClock clock;
  RateLimiter limiter(1, 60, clock.function());
  EXPECT_TRUE(limiter.check("a"));
  // With a limit of one, a counter shared between keys would refuse this hit.
  EXPECT_TRUE(limiter.check("b"));
  EXPECT_FALSE(limiter.check("a"));
}

// peek answers the opposite question to check: true means the key is locked out.
TEST(RateLimiter, PeekTellsALockOutWithoutCounting) {
  FakeClock clock;
  RateLimiter limiter(5, 900, clock.function());
  EXPECT_FALSE(limiter.peek("login:alice"));
  EXPECT_EQ(limiter.size(), 0u);  // peek creates nothing
  for (int i = 0; i < 4; ++i) limiter.check("login:alice");
  EXPECT_FALSE(limiter.peek("login:alice"));
  // This fifth hit is itself admitted, yet peek reports a lock from here on because the next check
  // would be refused.
  limiter.check("login:alice");
  EXPECT_TRUE(limiter.peek("login:alice"));
  EXPECT_TRUE(limiter.peek("login:alice"));  // still 5: peek counted nothing
  EXPECT_FALSE(limiter.check("login:alice"));
  clock.now += 900s + 1ms;
  EXPECT_FALSE(limiter.peek("login:alice"));
  // Back at 899.001 s the old window is live again, which shows that peek did not delete it when
  // it saw it run out.
  clock.now -= 1s;
  EXPECT_TRUE(limiter.peek("login:alice"));
  limiter.reset("login:alice");
  EXPECT_FALSE(limiter.peek("login:alice"));
  // Resetting an unknown key adds no entry, and the size of zero also shows that the earlier reset
  // removed its own.
  limiter.reset("never-seen");
  EXPECT_EQ(limiter.size(), 0u);
}

TEST(RateLimiter, CleanupRemovesOnlyRunOutWindows) {
  FakeClock clock;
  RateLimiter limiter(3, 60, clock.function());
  limiter.check("old");
  clock.now += 30s;
  limiter.check("new");
  // "old" is now 61 s into its window and "new" only 31 s.
  clock.now += 31s;
  limiter.cleanup();
  // The size is what proves the removal, since peek is also false for a run-out window that is
  // still stored.
  EXPECT_EQ(limiter.size(), 1u);
  EXPECT_FALSE(limiter.peek("old"));
  // Two more hits reach the limit of three only if cleanup kept the first.
  limiter.check("new");
  limiter.check("new");
  EXPECT_TRUE(limiter.peek("new"));
}

// The table at its bound: 100,000 live windows of one hit each, with `locked` over its limit.
void fill_to_the_bound(RateLimiter& limiter, std::string_view locked) {
  // Counting from 1 makes max_keys - 1 keys, which leaves the last place for the locked one.
  for (std::size_t i = 1; i < RateLimiter::max_keys; ++i) ASSERT_TRUE(limiter.check("key" + std::to_string(i)));
  for (int i = 0; i < 6; ++i) limiter.check(locked);
}

TEST(RateLimiter, AFullTableOfLiveWindowsStillAdmitsNewKeysAndKeepsTheLockedOnes) {
  FakeClock clock;
  RateLimiter limiter(5, 900, clock.function());
  fill_to_the_bound(limiter, "locked");
  ASSERT_LE(limiter.size(), RateLimiter::max_keys);

  // A flood twice the table's size, every window live: each newcomer is admitted and counted.
  for (std::size_t i = 0; i < 2 * RateLimiter::max_keys; ++i) {
    ASSERT_TRUE(limiter.check("flood" + std::to_string(i))) << i;
    // The whole flood takes 200,000 x 1 us = 0.2 s of a 900 s window, so no window runs out and
    // room can only come from evicting live ones.
    clock.now += 1us;
  }
  EXPECT_LE(limiter.size(), RateLimiter::max_keys);
  EXPECT_GT(limiter.evictions(), RateLimiter::max_keys);
  const auto wait = limiter.check("locked");
  EXPECT_FALSE(wait) << "the key over its limit holds the most hits and is the last to go";
  // A long wait shows that the original window is still in force, only a fraction of a second
  // after it began.
  EXPECT_GT(wait.retry_after, 800s);
  EXPECT_TRUE(limiter.peek("locked"));

  // A new key is counted as usual, up to its own lock.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(limiter.check("newcomer")) << i;
  EXPECT_FALSE(limiter.check("newcomer"));
}

TEST(RateLimiter, RunOutWindowsMakeRoomBeforeAnyLiveOne) {
  FakeClock clock;
  RateLimiter limiter(5, 60, clock.function());
  // 60,000 windows that run out, then 60,000 live ones: more than the table holds, fewer live ones.
  const std::size_t each = RateLimiter::max_keys * 6 / 10;
  for (std::size_t i = 0; i < each; ++i) limiter.check("old" + std::to_string(i));
  clock.now += 61s;
  for (std::size_t i = 0; i < each; ++i) ASSERT_TRUE(limiter.check("new" + std::to_string(i)));
  EXPECT_LE(limiter.size(), RateLimiter::max_keys);
  // evictions() counts live windows pushed out, so dropping run-out ones leaves it at zero.
  EXPECT_EQ(limiter.evictions(), 0u);
  // One hit from the loop above plus these three makes four.
  for (int i = 0; i < 3; ++i) limiter.check("new7");
  EXPECT_TRUE(limiter.check("new7"));  // its fifth hit
  EXPECT_FALSE(limiter.check("new7")) << "a live window kept its count";
}

TEST(LimitKey, CountsAnIpv6HostByItsSlash64) {
  // Addresses that differ only in the lower 64 bits share a key. An IPv4 address mapped into IPv6
  // is counted as the IPv4 address, and text that is no address is its own key, so all "unknown"
  // callers share one.
  const std::pair<std::string, std::string> cases[] = {
      {"198.51.100.7", "198.51.100.7"},
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
      {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"::1", "::/64"},
      {"::ffff:198.51.100.7", "198.51.100.7"},
      {"unknown", "unknown"},
  };
  for (const auto& [address, key] : cases) EXPECT_EQ(limit_key(address), key) << address;
}

// A missing header is left out altogether and not added as an empty one.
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
  // Header names ignore case, so this is a second header of the same name, and its value must not
  // replace the first.
  request.headers.add("x-forwarded-for", "203.0.113.9");
  EXPECT_EQ(get_client_ip(request, true), "198.51.100.7");
}

}  // namespace
}  // namespace tovik
