#include "server/base/outside_calls.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace tovik {
namespace {

OutsideCalls::Caps caps_of(OutsideCalls::Cap cap) {
  OutsideCalls::Caps caps;
  caps.fill(cap);
  return caps;
}

// Turns taken in order; each row says whether it was given. The kinds count apart.
TEST(OutsideCalls, EachKindAndEachCallerWithinItHasItsCap) {
  OutsideCalls calls(caps_of({.total = 3, .per_caller = 2}));
  struct Row {
    OutsideCall kind;
    const char* caller;
    bool given;
  };
  const Row rows[] = {
      {OutsideCall::link_preview, "alice", true},
      {OutsideCall::link_preview, "alice", true},
      {OutsideCall::link_preview, "alice", false},  // her share of the kind
      {OutsideCall::image_proxy, "alice", true},    // another kind
      {OutsideCall::link_preview, "bob", true},
      {OutsideCall::link_preview, "carol", false},  // the kind's cap
      {OutsideCall::gif_search, "carol", true},
  };
  std::vector<OutsideCalls::Turn> held;
  for (const auto& row : rows) {
    auto turn = calls.try_enter(row.kind, row.caller);
    EXPECT_EQ(turn.has_value(), row.given) << row.caller;
    if (turn) {
      held.push_back(std::move(*turn));
    } else {
      EXPECT_EQ(turn.error().kind, Refusal::Kind::busy);
    }
  }
  EXPECT_EQ(calls.running(OutsideCall::link_preview), 3u);
  EXPECT_EQ(calls.running(OutsideCall::link_preview, "alice"), 2u);

  held.erase(held.begin());  // one of alice's previews ends
  EXPECT_EQ(calls.running(OutsideCall::link_preview, "alice"), 1u);
  EXPECT_TRUE(calls.try_enter(OutsideCall::link_preview, "carol")) << "the kind has room again";
  held.clear();
  for (auto kind : {OutsideCall::link_preview, OutsideCall::image_proxy, OutsideCall::gif_search})
    EXPECT_EQ(calls.running(kind), 0u);
  EXPECT_EQ(calls.running(OutsideCall::link_preview, "alice"), 0u);
}

TEST(OutsideCalls, RefusalsNameTheirKind) {
  OutsideCalls calls(caps_of({.total = 0, .per_caller = 0}));
  const std::pair<OutsideCall, const char*> texts[] = {
      {OutsideCall::link_preview, "Too many link previews at once; try again shortly"},
      {OutsideCall::image_proxy, "Too many images at once; try again shortly"},
      {OutsideCall::gif_search, "Too many GIF searches at once; try again shortly"},
      {OutsideCall::assistant_relay, "Too many assistant requests at once; try again shortly"},
      {OutsideCall::sign_in, "Too many sign-ins at once; try again shortly"},
  };
  for (const auto& [kind, text] : texts) {
    const auto turn = calls.try_enter(kind, "alice");
    ASSERT_FALSE(turn);
    EXPECT_EQ(turn.error().text, text);
  }
}

}  // namespace
}  // namespace tovik
