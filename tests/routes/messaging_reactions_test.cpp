// Reactions: the emoji rule, the toggle and its per-user limit, the grouping of stored rows, and
// reactions sent as gateway frames.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/messaging/reactions.hpp"
#include "server/routes/reactions.hpp"
#include "server/gateway/message_changes.hpp"
#include "tests/routes/messaging_fixture.hpp"

namespace tovik::routes::testing {
namespace {

namespace json = boost::json;
using reactions::toggle_reaction;

// Each test starts with one message by Bob in "general" and no reactions on it.
class ReactionsTest : public MessagingTest {
 protected:
  // The base class is built before message_, so the database is ready when the message is
  // inserted.
  ReactionsTest() : message_(insert_message("general", "bob", 1)) {}

  // The channel is passed apart from the message, so a case can name a channel that does not hold
  // message_.
  Answer toggle(const std::string& user, const std::string& emoji, const std::string& channel = "general") {
    return call(toggle_reaction, user, {channel, message_, emoji});
  }

  std::string message_;
};

TEST(EmojiRule, AcceptsShortMarksWithoutWhiteSpaceOrControls) {
  struct Case {
    std::string emoji;
    bool valid;
  };
  // The limit lies between 32 and 33 characters. Some literals are split before the "b" because a
  // hex escape takes in every hex digit that follows, and "b" is one.
  const std::vector<Case> cases = {
      {"\xF0\x9F\x91\x8D", true},                                   // thumbs up
      {"\xE2\x9D\xA4\xEF\xB8\x8F", true},                           // heart with a variation selector
      {"\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB", true},       // joined by U+200D
      {"party", true},
      {std::string(32, 'a'), true},
      {std::string(33, 'a'), false},
      {"", false},
      {"a b", false},
      {"a\tb", false},
      {"a\xC2\xA0" "b", false},  // U+00A0
      {"a\xC2\x85" "b", false},  // U+0085
      {"a\xE3\x80\x80" "b", false},  // U+3000
      {"a\x7F", false},
      {"a\xC2\x9F", false},  // U+009F
      {"\xFF\xFE", false},   // not UTF-8
  };
  // Serializing the mark shows control characters such as the tab as escapes in a failure message.
  for (const auto& c : cases) EXPECT_EQ(messaging::is_valid_emoji(c.emoji), c.valid) << json::serialize(json::value(c.emoji));
}

// "x" comes first because its first use does, and its later use by u3 joins that group. Marks are
// compared byte by byte: "x" with a variation selector is a third group, so u1 appears under two
// marks.
TEST(ReactionGrouping, OrdersMarksByFirstUseAndUsersByInputOrder) {
  auto grouped = messaging::aggregate_reactions({{"x", "u1"}, {"y", "u2"}, {"x", "u3"}, {"x\xEF\xB8\x8F", "u1"}});
  ASSERT_EQ(grouped.size(), 3u);
  EXPECT_EQ(grouped[0].emoji, "x");
  EXPECT_EQ(grouped[0].count, 2u);
  EXPECT_EQ(grouped[0].users, (std::vector<std::string>{"u1", "u3"}));
  EXPECT_EQ(grouped[1].emoji, "y");
  EXPECT_EQ(grouped[2].emoji, "x\xEF\xB8\x8F");
  EXPECT_TRUE(messaging::aggregate_reactions({}).empty());
}

// Bob and Alice each add and then remove the same mark, so the count runs 1, 2, 1 and ends in an
// empty list. Each of the four calls sends one frame.
TEST_F(ReactionsTest, ToggleAddsAndRemovesAndAnswersEveryUsersReactions) {
  auto alice = listen("alice", {"general"});
  EXPECT_EQ(toggle("bob", "x").json, json::parse(R"([{"emoji":"x","count":1,"users":["bob"]}])"));
  auto added = toggle("alice", "x");
  EXPECT_EQ(added.json, json::parse(R"([{"emoji":"x","count":2,"users":["bob","alice"]}])"));
  auto removed = toggle("bob", "x");
  EXPECT_EQ(removed.json, json::parse(R"([{"emoji":"x","count":1,"users":["alice"]}])"));
  EXPECT_EQ(toggle("alice", "x").json, json::array());

  auto frames = alice->frames();
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[0].at("type"), "reaction_added");
  EXPECT_EQ(frames[2].at("type"), "reaction_removed");
  // The third call was Bob's second toggle. The frame names him as the user, although Alice is the
  // one listening.
  EXPECT_EQ(frames[2].at("data"),
            json::parse(R"({"message_id":")" + message_ + R"(","channel_id":"general","user_id":"bob","emoji":"x"})"));
}

TEST_F(ReactionsTest, RefusalsComeInOrderEmojiFirst) {
  struct Case {
    std::string user;
    std::string channel;
    std::string emoji;
    unsigned status;
    std::string error;
  };
  // The first row breaks several rules at once: a bad emoji, an unknown channel and a user who is
  // no member. The emoji is what gets reported. In the last row Alice may use the channel, but
  // message_ belongs to "general".
  const std::vector<Case> cases = {
      {"carol", "nowhere", "a b", 400, "Invalid emoji"},
      {"carol", "general", "x", 403, "Not a member of this server"},
      {"alice", "hidden", "x", 403, "Missing permission"},
      {"alice", "blocked", "x", 403, "This direct message is blocked"},
      {"alice", "dm", "x", 404, "Message not found"},
  };
  for (const auto& c : cases) {
    auto answer = toggle(c.user, c.emoji, c.channel);
    EXPECT_EQ(answer.status, c.status) << c.user << " " << c.channel;
    EXPECT_EQ(answer.error(), c.error) << c.user << " " << c.channel;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM reactions"), 0);
}

TEST_F(ReactionsTest, AUserHoldsAtMostTwentyMarksOnOneMessage) {
  // Marks m0 to m19 use up Alice's limit on this message.
  for (int i = 0; i < 20; ++i) ASSERT_EQ(toggle("alice", "m" + std::to_string(i)).status, 200u);
  auto refused = toggle("alice", "m20");
  EXPECT_EQ(refused.status, 400u);
  EXPECT_EQ(refused.error(), "Too many reactions on this message");
  EXPECT_EQ(toggle("bob", "m20").status, 200u);  // other users are counted apart
  EXPECT_EQ(toggle("alice", "m0").status, 200u);  // removing always works
  EXPECT_EQ(toggle("alice", "m20").status, 200u);
  // Taking m0 away left 19 marks, and m20 filled the free place.
  EXPECT_EQ(count("SELECT COUNT(*) FROM reactions WHERE user_id = 'alice'"), 20);
}

// The last argument says whether to add (true) or remove (false), so unlike the route a repeated
// add does not take the mark away. Refusals reach the sender as frames.
TEST_F(ReactionsTest, FramesGetTheSameEmojiRuleAndLimit) {
  auto alice = listen("alice", {"general"});
  gateway::handle_reaction(state(), "alice", message_, "a b", true);
  gateway::handle_reaction(state(), "alice", "missing", "x", true);
  gateway::handle_reaction(state(), "alice", insert_message("hidden", "mod", 1), "x", true);
  auto errors = alice->frames();
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_EQ(errors[0].at("data").at("message"), "Invalid emoji");
  EXPECT_EQ(errors[1].at("data").at("message"), "Message not found");
  EXPECT_EQ(errors[2].at("data").at("message"), "Not authorized");

  for (int i = 0; i < 20; ++i) gateway::handle_reaction(state(), "alice", message_, "m" + std::to_string(i), true);
  gateway::handle_reaction(state(), "alice", message_, "m0", true);  // already there: no new row
  gateway::handle_reaction(state(), "alice", message_, "m20", true);
  auto frames = alice->frames();
  // Twenty adds, the repeated m0 and the refused m20 make 22. The three errors from before are not
  // among them, because frames() already handed those out.
  ASSERT_EQ(frames.size(), 22u);
  EXPECT_EQ(frames[20].at("type"), "reaction_added");
  EXPECT_EQ(frames[21].at("data").at("message"), "Too many reactions on this message");
  EXPECT_EQ(count("SELECT COUNT(*) FROM reactions"), 20);

  // Removing a mark that was never set still sends a frame but deletes no row, so the count drops
  // by one, from 20 to 19.
  gateway::handle_reaction(state(), "alice", message_, "absent", false);
  gateway::handle_reaction(state(), "alice", message_, "m1", false);
  EXPECT_EQ(alice->types(), (std::vector<std::string>{"reaction_removed", "reaction_removed"}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM reactions"), 19);
}

}  // namespace
}  // namespace tovik::routes::testing
