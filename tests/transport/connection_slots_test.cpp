/*
 * Checks how many connections may be open at once, in total and for each client, and which
 * addresses count as one client. A slot is given back when its object is destroyed, so the tests
 * keep slots in a vector or a named variable for as long as they must count.
 */
#include "server/transport/connection_slots.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace tovik::transport {
namespace {

using boost::asio::ip::make_address;

// Takes slots in order; each row says whether the slot was given or which bound refused it.
TEST(ConnectionSlots, TheCapAndEachAddressShareHold) {
  ConnectionSlots slots({.cap = 7, .per_address = 2});
  struct Row {
    const char* address;
    std::optional<ConnectionSlots::Refused> refused;
  };
  const Row rows[] = {
      {"10.0.0.1", std::nullopt},
      {"::ffff:10.0.0.1", std::nullopt},  // the same client seen through a dual-stack socket
      {"10.0.0.1", ConnectionSlots::Refused::share},
      {"10.0.0.2", std::nullopt},
      {"2001:db8:1:2::1", std::nullopt},
      {"2001:db8:1:2:ffff::9", std::nullopt},  // the same /64
      {"2001:db8:1:2::3", ConnectionSlots::Refused::share},
      {"2001:db8:1:3::1", std::nullopt},  // another /64
      {"10.0.0.2", std::nullopt},
      {"10.0.0.3", ConnectionSlots::Refused::cap},
  };
  std::vector<ConnectionSlot> held;
  for (const auto& row : rows) {
    auto slot = slots.take(make_address(row.address));
    if (row.refused) {
      ASSERT_FALSE(slot) << row.address;
      EXPECT_EQ(slot.error(), *row.refused) << row.address;
    } else {
      ASSERT_TRUE(slot) << row.address;
      held.push_back(std::move(*slot));
    }
  }
  EXPECT_EQ(slots.open(), 7u);
  EXPECT_EQ(slots.open_from(make_address("10.0.0.1")), 2u);

  held.erase(held.begin());  // one of 10.0.0.1's
  EXPECT_EQ(slots.open(), 6u);
  EXPECT_EQ(slots.open_from(make_address("10.0.0.1")), 1u);
  // Six of seven slots are open here, so only the share can refuse 10.0.0.2.
  EXPECT_FALSE(slots.take(make_address("10.0.0.2"))) << "10.0.0.2 is still at its share";
  // The slot taken here is a temporary and goes back at once.
  EXPECT_TRUE(slots.take(make_address("10.0.0.1")));
  held.clear();
  EXPECT_EQ(slots.open(), 0u);
  EXPECT_EQ(slots.open_from(make_address("10.0.0.1")), 0u);
}

// A per_address of 0 sets no share, so the fourth take is refused by the cap.
TEST(ConnectionSlots, WithoutAShareOneAddressMayFillTheCap) {
  ConnectionSlots slots({.cap = 3, .per_address = 0});
  std::vector<ConnectionSlot> held;
  for (int i = 0; i < 3; ++i) held.push_back(*slots.take(make_address("127.0.0.1")));
  const auto refused = slots.take(make_address("127.0.0.1"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), ConnectionSlots::Refused::cap);
}

TEST(ConnectionSlots, ForwardedAddressTextsShareAsTheirAddresses) {
  // A cap of SIZE_MAX leaves the share of one as the only bound that can refuse.
  ConnectionSlots slots({.cap = SIZE_MAX, .per_address = 1});
  const auto first = slots.take(std::string_view("2001:db8:1:2::1"));
  ASSERT_TRUE(first);
  EXPECT_FALSE(slots.take(std::string_view("2001:db8:1:2::2"))) << "the same /64";
  EXPECT_TRUE(slots.take(std::string_view("198.51.100.7")));
  const auto unreadable = slots.take(std::string_view("unknown"));
  ASSERT_TRUE(unreadable);
  EXPECT_FALSE(slots.take(std::string_view("not an address"))) << "every unreadable text is one client";
}

}  // namespace
}  // namespace tovik::transport
