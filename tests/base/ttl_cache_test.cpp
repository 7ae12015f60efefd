#include "server/base/ttl_cache.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace tovik {
namespace {

using Cache = TtlCache<std::string>;

// Entries weigh their key twice, their value and the fixed share.
std::size_t weight(std::size_t key, std::size_t value) { return 2 * key + value + Cache::entry_overhead; }

TEST(TtlCache, EvictsExpiredThenOldestUntilBothBoundsHold) {
  auto now = std::chrono::steady_clock::time_point{};
  Cache cache({.entries = 3, .bytes = 3 * weight(1, 100)}, std::chrono::seconds(10),
              [](const std::string& value) { return value.size(); }, [&] { return now; });

  cache.insert("a", std::string(100, 'a'));
  cache.insert("b", std::string(100, 'b'));
  cache.insert("c", std::string(100, 'c'));
  EXPECT_EQ(cache.bytes(), 3 * weight(1, 100));

  cache.insert("d", std::string(150, 'd'));  // needs the room of two
  EXPECT_FALSE(cache.get("a"));
  EXPECT_FALSE(cache.get("b"));
  EXPECT_TRUE(cache.get("c"));
  EXPECT_EQ(cache.bytes(), weight(1, 100) + weight(1, 150));

  cache.insert("c", "");  // replacing counts the new value only
  EXPECT_EQ(cache.bytes(), weight(1, 0) + weight(1, 150));

  cache.insert("huge", std::string(3 * weight(1, 100), 'h'));  // larger than the bound by itself
  EXPECT_FALSE(cache.get("huge"));
  EXPECT_TRUE(cache.get("d")) << "an entry that cannot fit evicts nothing";

  now += std::chrono::seconds(10);
  EXPECT_FALSE(cache.get("d")) << "expired";
  cache.insert("e", "x");
  EXPECT_EQ(cache.size(), 1u) << "expired entries go first";
  EXPECT_EQ(cache.bytes(), weight(1, 1));
}

}  // namespace
}  // namespace tovik
