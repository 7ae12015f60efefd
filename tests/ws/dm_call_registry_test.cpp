/*
 * Exercises the registry that holds direct-message calls under their conversation id. The first
 * test walks one record through insert, update, get, for_each and remove. The second checks which
 * refusal start gives when a conversation or one of its users is taken, and the last races start
 * from several threads. Each test builds its own registry, but the steps inside a test build on
 * the records left by earlier steps.
 */
#include "server/ws/dm_call_registry.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tovik::ws {
namespace {

TEST(DmCallRegistry, OneRecordPerConversationUpdatedInPlaceAndRemovedOnce) {
  ConnectionBroker broker;
  auto callee = broker.add_connection("bob");
  DmCallRegistry calls;
  const DmCallState ringing{"alice", "bob", std::chrono::steady_clock::now(), std::nullopt, std::nullopt, false};
  EXPECT_TRUE(calls.insert("dm1", ringing));
  EXPECT_FALSE(calls.insert("dm1", ringing));

  // The callback changes the stored record itself, which the get below confirms. The result tells
  // whether a record was found, so the unknown "dm2" gives false.
  EXPECT_TRUE(calls.update("dm1", [&](DmCallState& call) {
    call.accepted = true;
    call.callee_connection = callee.sender;
  }));
  EXPECT_FALSE(calls.update("dm2", [](DmCallState&) {}));
  {
    // The handle returned by get ends with this block, before for_each and remove use the
    // registry.
    auto call = calls.get("dm1");
    ASSERT_TRUE(call.has_value());
    EXPECT_TRUE((*call)->accepted);
    EXPECT_TRUE((*call)->callee_connection == callee.sender);
  }
  int visited = 0;
  calls.for_each([&](const std::string& id, const DmCallState& call) {
    EXPECT_EQ(id, "dm1");
    EXPECT_EQ(call.caller_id, "alice");
    ++visited;
  });
  EXPECT_EQ(visited, 1);

  EXPECT_TRUE(calls.remove("dm1").has_value());
  EXPECT_FALSE(calls.remove("dm1").has_value());
  EXPECT_FALSE(calls.get("dm1").has_value());
}

TEST(DmCallRegistry, StartRefusesAConversationWithACallAndUsersInOtherCalls) {
  DmCallRegistry calls;
  const auto call = [](std::string caller, std::string callee) {
    return DmCallState{std::move(caller), std::move(callee), std::chrono::steady_clock::now(), std::nullopt,
                       std::nullopt, false};
  };
  using Start = DmCallRegistry::CallStart;
  ASSERT_EQ(calls.start("ab", call("alice", "bob")), Start::started);
  struct Case {
    const char* dm;
    const char* caller;
    const char* callee;
    Start expected;
  };
  // The cases run in order against the same registry, where alice and bob are already in "ab".
  // Carol is refused in "ac" and "cb", yet "cd" still starts, which shows that a refused start
  // leaves no record behind.
  const Case cases[] = {
      {"ab", "bob", "alice", Start::call_exists},  // the callee calling back in the same conversation
      {"ac", "alice", "carol", Start::caller_busy},
      {"cb", "carol", "bob", Start::callee_busy},
      {"cd", "carol", "dave", Start::started},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(calls.start(c.dm, call(c.caller, c.callee)), c.expected) << c.dm << " " << c.caller;
  }
  // The conversation passed in is left out of the search: alice's call in "ab" counts when asking
  // about "xy" but not when asking about "ab".
  EXPECT_TRUE(calls.in_other_call("alice", "xy"));
  EXPECT_FALSE(calls.in_other_call("alice", "ab"));
  EXPECT_FALSE(calls.in_other_call("erin", "ab"));
}

// Starts in different conversations that share a user race for him: exactly one wins each round.
TEST(DmCallRegistry, ConcurrentStartsNeverPutOneUserInTwoCalls) {
  DmCallRegistry calls;
  for (int round = 0; round < 200; ++round) {
    std::atomic<int> started = 0;
    std::vector<std::thread> starters;
    for (const char* dm : {"ab", "ac", "ad", "ae"}) {
      // dm is captured by value because the loop variable moves on while the thread runs.
      starters.emplace_back([&, dm] {
        // "ab" yields "user-b" and "ac" yields "user-c", so alice is the one user the four calls
        // share.
        const std::string callee = std::string("user-") + dm[1];
        const DmCallState call{"alice", callee, std::chrono::steady_clock::now(), std::nullopt, std::nullopt, false};
        if (calls.start(dm, call) == DmCallRegistry::CallStart::started) ++started;
      });
    }
    for (auto& starter : starters) starter.join();
    ASSERT_EQ(started.load(), 1) << "round " << round;
    int stored = 0;
    calls.for_each([&](const std::string&, const DmCallState&) { ++stored; });
    ASSERT_EQ(stored, 1);
    // Without this, alice would stay busy and the next round would count no successful start.
    for (const char* dm : {"ab", "ac", "ad", "ae"}) calls.remove(dm);
  }
}

}  // namespace
}  // namespace tovik::ws
