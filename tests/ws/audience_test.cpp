/*
 * Checks the member lists that a broadcast walks, grouped into one part per lane. Inserting and
 * erasing report whether anything changed, and a lane's part exists as long as it has members. A
 * broadcast takes the parts and reads them later, so changes made after that must leave the taken
 * lists as they were.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "server/ws/audience.hpp"

namespace tovik::ws {
namespace {

std::vector<std::string> sorted(std::vector<std::string> ids) {
  std::ranges::sort(ids);
  return ids;
}

TEST(Audience, KeepsEachMemberOnceInTheListOfHisLane) {
  struct Step {
    bool insert;
    const char* member;
    std::size_t lane;
    bool changed;
  };
  const Step steps[] = {
      {true, "alice", 3, true},   {true, "bob", 3, true},   {true, "carol", 0, true},
      {true, "alice", 3, false},  // already there
      {false, "dave", 3, false},  // never there
      {false, "bob", 0, false},   // not in that lane
      {false, "bob", 3, true},    {false, "carol", 0, true},  // the lane's last member takes its part away
      {false, "carol", 0, false},
  };
  // After these steps alice alone is left, in lane 3: bob and carol were erased from their own
  // lanes, and carol's lane 0 has gone with her.
  Audience audience;
  for (const auto& step : steps) {
    const bool changed = step.insert ? audience.insert(step.member, step.lane) : audience.erase(step.member, step.lane);
    EXPECT_EQ(changed, step.changed) << (step.insert ? "insert " : "erase ") << step.member;
  }
  ASSERT_EQ(audience.parts().size(), 1u);
  EXPECT_EQ(audience.parts()[0].lane, 3u);
  EXPECT_EQ(audience.members(), std::vector<std::string>{"alice"});
  EXPECT_TRUE(audience.erase("alice", 3));
  EXPECT_TRUE(audience.empty());
}

TEST(Audience, PartsComeInLaneOrderAndATakenPartStaysAsItWasWhileMembersChange) {
  Audience audience;
  for (const auto& [member, lane] : {std::pair{"a", 7}, {"b", 2}, {"c", 7}, {"d", 5}}) audience.insert(member, lane);
  std::vector<std::size_t> lanes;
  for (const auto& part : audience.parts()) lanes.push_back(part.lane);
  EXPECT_EQ(lanes, (std::vector<std::size_t>{2, 5, 7}));

  const auto taken = audience.parts();  // what a broadcast hands to the lanes
  // Lane 7 gains e and loses a, yet the taken part must still read a, c. The members are held by
  // pointer, so a change has to put a new list in place of one that somebody still holds.
  audience.insert("e", 7);
  audience.erase("a", 7);
  audience.erase("b", 2);
  EXPECT_EQ(*taken[2].members, (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(*taken[0].members, std::vector<std::string>{"b"});
  EXPECT_EQ(sorted(audience.members()), (std::vector<std::string>{"c", "d", "e"}));
}

}  // namespace
}  // namespace tovik::ws
