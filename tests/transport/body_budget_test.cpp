#include "server/transport/body_budget.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace tovik::transport {
namespace {

// Shares fill the budget exactly, one more byte is refused, and a share that ends makes room again.
TEST(BodyBudget, SharesFillItExactlyAndGiveRoomBackWhenTheyEnd) {
  BodyBudget bodies(100);
  std::vector<BodyBudget::Share> held;
  held.push_back(*bodies.try_take(60));
  held.push_back(*bodies.try_take(40));
  EXPECT_FALSE(bodies.try_take(1));
  EXPECT_FALSE(bodies.try_take(101));
  held.erase(held.begin());
  EXPECT_EQ(bodies.in_use(), 40u);
  auto again = bodies.try_take(60);
  EXPECT_TRUE(again);
  EXPECT_FALSE(bodies.try_take(1));
  held.clear();
  again.reset();
  EXPECT_EQ(bodies.in_use(), 0u);
}

}  // namespace
}  // namespace tovik::transport
