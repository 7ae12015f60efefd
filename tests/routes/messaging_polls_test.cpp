// Polls: creation rules, voting (change, withdraw, single choice), closing, and what every viewer
// and the channel's subscribers see.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/routes/messages.hpp"
#include "server/messaging/polls.hpp"
#include "server/routes/polls.hpp"
#include "tests/routes/messaging_fixture.hpp"

namespace tovik::routes::testing {
namespace {

namespace json = boost::json;
using polls::close_poll;
using polls::create_poll;
using polls::vote;

// Repeats whole pieces, so the length in bytes is times × piece.size(): a three-byte character
// repeated 300 times gives 900 bytes but 300 characters. A count of zero or less gives an empty
// string.
std::string repeat(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// Builds the fields shared by the cases as JSON and splices `extra` in as raw text. `extra` must
// hold complete members without a leading comma, such as "duration_secs":60. Raw text lets a case
// send null or the largest 64-bit number exactly as written.
std::string poll_body(const std::string& question, const std::vector<std::string>& options,
                      const std::string& extra = "") {
  json::array list;
  for (const auto& option : options) list.emplace_back(option);
  json::object body{{"question", question}, {"options", list}, {"content", ""}, {"nonce", ""}};
  std::string text = json::serialize(body);
  // The last character is the closing brace, so this inserts just before it: {"nonce":""} with
  // "a":1 becomes {"nonce":"","a":1}. The comma is valid because the body always has members
  // before it.
  if (!extra.empty()) text.insert(text.size() - 1, "," + extra);
  return text;
}

// Keeps the ids as given, duplicates included, because the handler's treatment of them is under
// test. No ids gives {"option_ids":[]}, the request that withdraws a vote.
std::string vote_body(const std::vector<std::string>& ids) {
  json::array list;
  for (const auto& id : ids) list.emplace_back(id);
  return json::serialize(json::object{{"option_ids", list}});
}

// Tests first call make_poll(), which fills poll_id_ and options_, and then vote on or close that
// poll through them.
class PollsTest : public MessagingTest {
 protected:
  // Creates a poll as alice in `channel` and keeps its id and option ids.
  json::object make_poll(const std::string& extra = "", const std::string& channel = "general") {
    auto created = call(create_poll, "alice", {channel}, poll_body("Lunch?", {"Pizza", "Soup", "Salad"}, extra));
    // This can't be an ASSERT: those macros return without a value, and this method returns one.
    // After a failed creation the at() calls below throw instead.
    EXPECT_EQ(created.status, 201u) << created.body;
    poll_id_ = text(created.json.at("id"));
    // Without this, a second poll in the same test would leave the first poll's ids at the front.
    options_.clear();
    for (const auto& option : created.json.at("poll").at("options").as_array()) options_.push_back(text(option.at("id")));
    return created.json.as_object();
  }

  // Gives the tallies in the order of the poll's options, so {0, 1, 0} means one vote for the
  // second. It reads `poll` alone, so it takes a vote's answer directly.
  std::vector<std::int64_t> counts(const json::value& poll) {
    std::vector<std::int64_t> out;
    for (const auto& option : poll.at("options").as_array()) out.push_back(option.at("vote_count").as_int64());
    return out;
  }

  // Both are empty until make_poll() has run. The option ids keep the order of the answer, so
  // indexes 0 to 2 are valid afterwards.
  std::string poll_id_;
  std::vector<std::string> options_;
};

// The table pairs each limit with the value just past it. Refused rows must leave no trace, which
// the row counts at the end prove.
TEST_F(PollsTest, CreationChecksTheQuestionOptionsContentAndDuration) {
  struct Case {
    std::string body;
    unsigned status;
    std::string error;
  };
  // Exactly ten options, the most a poll may have; the row before it in the table sends eleven.
  const std::string ten = "\"a\",\"b\",\"c\",\"d\",\"e\",\"f\",\"g\",\"h\",\"i\",\"j\"";
  // The 300 three-byte characters take 900 bytes and still pass, so the question is measured in
  // characters. Blank options are dropped before counting: "Yes" and two spaces leave one option,
  // which is too few. The largest 64-bit duration must be refused rather than overflow, and a null
  // duration counts as none given.
  const std::vector<Case> cases = {
      {poll_body(repeat("\xE2\x82\xAC", 300), {"a", "b"}), 201, ""},
      {poll_body(repeat("\xE2\x82\xAC", 301), {"a", "b"}), 400, "Question must be 1–300 characters"},
      {poll_body("   ", {"a", "b"}), 400, "Question must be 1–300 characters"},
      {poll_body("Q", {"Yes", "  "}), 400, "A poll needs between 2 and 10 options"},
      {poll_body("Q", {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k"}), 400,
       "A poll needs between 2 and 10 options"},
      {R"({"question":"Q","options":[)" + ten + R"(],"content":"","nonce":""})", 201, ""},
      {poll_body("Q", {std::string(100, 'o'), "b"}), 201, ""},
      {poll_body("Q", {std::string(101, 'o'), "b"}), 400, "Each option must be 100 characters or fewer"},
      {poll_body("Q", {"a", "b"}, R"("duration_secs":0)"), 400, "Duration must be positive"},
      {poll_body("Q", {"a", "b"}, R"("duration_secs":-5)"), 400, "Duration must be positive"},
      {poll_body("Q", {"a", "b"}, R"("duration_secs":9223372036854775807)"), 400, "Duration is too long"},
      {poll_body("Q", {"a", "b"}, R"("duration_secs":null)"), 201, ""},
  };
  for (const auto& c : cases) {
    auto created = call(create_poll, "alice", {"general"}, c.body);
    EXPECT_EQ(created.status, c.status) << c.body;
    EXPECT_EQ(created.error(), c.error) << c.body;
  }
  // One byte past the limit. The content is written by hand here because poll_body() always sends
  // it empty.
  auto long_content = call(create_poll, "alice", {"general"},
                           R"({"question":"Q","options":["a","b"],"content":")" + std::string(12001, 'c') +
                               R"(","nonce":""})");
  EXPECT_EQ(long_content.error(), "Message content exceeds 12000 bytes");
  EXPECT_EQ(call(create_poll, "mute", {"general"}, poll_body("Q", {"a", "b"})).error(), "Missing permission");
  // A body without options can't be read as a request at all, hence 422 and not the 400 of a
  // broken rule.
  EXPECT_EQ(call(create_poll, "alice", {"general"}, R"({"question":"Q"})").status, 422u);
  // Four rows of the table expect 201: the 300-character question, the ten options, the
  // 100-character option and the null duration. The same number of messages shows that each poll
  // has one message and that refusals left none behind.
  EXPECT_EQ(count("SELECT COUNT(*) FROM polls"), 4);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 4);
}

TEST_F(PollsTest, ACreatedPollIsANewMessageWithTrimmedOptionsAndNoVotes) {
  // Bob must be listening before the poll is created, or its frame would not be recorded for him.
  auto bob = listen("bob", {"general"});
  auto created = call(create_poll, "alice", {"general"},
                      poll_body("  Lunch?  ", {"Yes", "   ", " No "}, R"("duration_secs":60)"));
  ASSERT_EQ(created.status, 201u) << created.body;
  const auto& poll = created.json.at("poll").as_object();
  EXPECT_EQ(poll.at("question"), "Lunch?");
  ASSERT_EQ(poll.at("options").as_array().size(), 2u);
  EXPECT_EQ(poll.at("options").at(1).at("text"), "No");
  EXPECT_EQ(poll.at("allow_multiple"), false);
  EXPECT_FALSE(poll.at("closes_at").is_null());
  EXPECT_EQ(poll.at("total_voters"), 0);
  EXPECT_TRUE(poll.at("my_votes").as_array().empty());
  // The poll takes a sequence number like any other message, and it is the first one in this
  // channel.
  EXPECT_EQ(created.json.at("sequence"), 1);

  auto frames = bob->frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].at("type"), "new_message");
  // The frame and the author's answer can be identical because nobody has voted, so my_votes is
  // empty for every viewer.
  EXPECT_EQ(frames[0].at("data"), created.json);
  EXPECT_EQ(call(messages::list_messages, "bob", {"general"}).json.at(0).at("poll"), created.json.at("poll"));
}

TEST_F(PollsTest, VotesReplaceTheVotersChoiceAndEmptyListsWithdrawIt) {
  make_poll();
  auto bob = listen("bob", {"general"});

  // The same id twice is one choice: it passes the single-choice check and counts once.
  auto first = call(vote, "bob", {poll_id_}, vote_body({options_[0], options_[0]}));
  ASSERT_EQ(first.status, 200u) << first.body;
  EXPECT_EQ(counts(first.json), (std::vector<std::int64_t>{1, 0, 0}));
  EXPECT_EQ(first.json.at("my_votes"), json::array({json::value(options_[0])}));

  auto changed = call(vote, "bob", {poll_id_}, vote_body({options_[1]}));
  EXPECT_EQ(counts(changed.json), (std::vector<std::int64_t>{0, 1, 0}));
  // Alice joins Bob on the second option, so it has two votes before Bob withdraws and one
  // afterwards. This shows that a withdrawal removes the caller's vote alone.
  call(vote, "alice", {poll_id_}, vote_body({options_[1]}));
  auto withdrawn = call(vote, "bob", {poll_id_}, vote_body({}));
  EXPECT_EQ(counts(withdrawn.json), (std::vector<std::int64_t>{0, 1, 0}));
  EXPECT_TRUE(withdrawn.json.at("my_votes").as_array().empty());
  EXPECT_EQ(withdrawn.json.at("total_voters"), 1);

  // Everyone is told the tallies, without anybody's own choices.
  auto frames = bob->frames();
  // One frame for each of the four votes above: Bob's first, his change, Alice's vote and Bob's
  // withdrawal.
  ASSERT_EQ(frames.size(), 4u);
  for (const auto& frame : frames) {
    EXPECT_EQ(frame.at("type"), "poll_vote_updated");
    EXPECT_TRUE(frame.at("data").at("poll").at("my_votes").as_array().empty());
  }
  // A listing shows each viewer his own votes.
  auto for_alice = call(messages::list_messages, "alice", {"general"});
  EXPECT_EQ(for_alice.json.at(0).at("poll").at("my_votes"), json::array({json::value(options_[1])}));
}

// Bob's vote for the first option is stored beforehand, so a refusal that had already deleted or
// written something would show in the counts.
TEST_F(PollsTest, VoteRefusalsStoreNothing) {
  make_poll();
  call(vote, "bob", {poll_id_}, vote_body({options_[0]}));
  struct Case {
    std::string user;
    std::vector<std::string> ids;
    unsigned status;
    std::string error;
  };
  // Bob's two rows both begin with a valid option he has not chosen. Storing ids one by one before
  // checking them all would leave a vote for it.
  const std::vector<Case> cases = {
      {"bob", {options_[1], "unknown"}, 400, "Unknown poll option"},
      {"bob", {options_[1], options_[2]}, 400, "This poll allows only one choice"},
      {"carol", {options_[1]}, 403, "Not a member of this server"},
  };
  for (const auto& c : cases) {
    auto answer = call(vote, c.user, {poll_id_}, vote_body(c.ids));
    EXPECT_EQ(answer.status, c.status) << c.error;
    EXPECT_EQ(answer.error(), c.error);
  }
  // The first count shows that the old vote survived, the second that nothing was added beside it.
  EXPECT_EQ(count("SELECT COUNT(*) FROM poll_votes WHERE option_id = '" + options_[0] + "'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM poll_votes"), 1);
  EXPECT_EQ(call(vote, "bob", {"missing"}, vote_body({})).error(), "Poll not found");
  // Voting needs no SEND_MESSAGES.
  EXPECT_EQ(call(vote, "mute", {poll_id_}, vote_body({options_[2]})).status, 200u);
}

// Two chosen options add up to two votes but one voter, so total_voters is not the sum of the
// tallies.
TEST_F(PollsTest, MultipleChoiceCountsAVoterOnce) {
  make_poll(R"("allow_multiple":true)");
  auto answer = call(vote, "bob", {poll_id_}, vote_body({options_[0], options_[2]}));
  ASSERT_EQ(answer.status, 200u);
  EXPECT_EQ(counts(answer.json), (std::vector<std::int64_t>{1, 0, 1}));
  EXPECT_EQ(answer.json.at("total_voters"), 1);
}

// The poll has an hour left when it is closed, yet the next vote is refused at once.
TEST_F(PollsTest, ClosingEndsVotingAndKeepsTheFirstDeadline) {
  make_poll(R"("duration_secs":3600)");
  EXPECT_EQ(call(close_poll, "bob", {poll_id_}).error(), "Missing permission");

  auto closed = call(close_poll, "alice", {poll_id_});
  ASSERT_EQ(closed.status, 200u) << closed.body;
  const auto deadline = closed.json.at("closes_at");
  auto refused = call(vote, "bob", {poll_id_}, vote_body({options_[0]}));
  EXPECT_EQ(refused.status, 403u);
  EXPECT_EQ(refused.error(), "This poll has closed");

  // Bob starts listening after the first close, so the single frame below comes from the second
  // one. Closing a closed poll keeps its deadline but still informs the subscribers.
  auto bob = listen("bob", {"general"});
  auto again = call(close_poll, "mod", {poll_id_});  // MANAGE_MESSAGES may close another's poll
  ASSERT_EQ(again.status, 200u);
  EXPECT_EQ(again.json.at("closes_at"), deadline);
  EXPECT_EQ(bob->types(), std::vector<std::string>{"poll_vote_updated"});
}

TEST_F(PollsTest, ClosingNeedsTheViewOfTheChannelFirst) {
  seed::channel(pool(), "nomods", "s");
  // The override takes a right away from the mods role in this channel, so a moderator who may
  // close another's poll in "general" may not do so here.
  exec("INSERT INTO channel_overrides (channel_id, role_id, allow, deny) VALUES ('nomods', 'mods', 0, 1);");
  make_poll("", "nomods");
  auto refused = call(close_poll, "mod", {poll_id_});
  EXPECT_EQ(refused.status, 403u);
  EXPECT_EQ(refused.error(), "Missing permission");
  // The poll was made without a duration, so a deadline that is still null shows that the refused
  // close wrote nothing.
  EXPECT_EQ(count("SELECT COUNT(*) FROM polls WHERE closes_at IS NULL"), 1);
}

// Bob's vote after his refused close shows that the poll stayed open; the same close then works
// for Alice, who made it.
TEST_F(PollsTest, InDirectConversationsOnlyTheAuthorCloses) {
  make_poll("", "dm");
  EXPECT_EQ(call(close_poll, "bob", {poll_id_}).error(), "Only the poll's author can end it");
  EXPECT_EQ(call(vote, "bob", {poll_id_}, vote_body({options_[0]})).status, 200u);
  EXPECT_EQ(call(close_poll, "alice", {poll_id_}).status, 200u);
}

TEST_F(PollsTest, UnreadableStoredDataLeavesThePollOpenAndWithoutOptions) {
  make_poll();
  // Writes straight to the table, past the checks of the route, to get a deadline that is no time
  // and options that are no JSON.
  ASSERT_TRUE(pool().execute("UPDATE polls SET closes_at = 'soon', options = 'not json' WHERE message_id = ?", poll_id_));
  auto page = call(messages::list_messages, "bob", {"general"});
  EXPECT_TRUE(page.json.at(0).at("poll").at("closes_at").is_null());
  EXPECT_TRUE(page.json.at(0).at("poll").at("options").as_array().empty());
  // With no readable options, an id that was valid before is now unknown. The answer is not "This
  // poll has closed", so the unreadable deadline did not count as passed.
  EXPECT_EQ(call(vote, "bob", {poll_id_}, vote_body({options_[0]})).error(), "Unknown poll option");

  ASSERT_TRUE(pool().execute("DELETE FROM messages WHERE id = ?", poll_id_));
  EXPECT_EQ(call(vote, "bob", {poll_id_}, vote_body({})).error(), "Poll not found");
  EXPECT_EQ(call(close_poll, "alice", {poll_id_}).error(), "Poll not found");
}

// 02:00 at an offset of +02:00 is 00:00 UTC, so both spellings give the same instant. A poll is
// open one nanosecond before its deadline and closed at the deadline itself; without a deadline it
// is not closed.
TEST(PollDeadline, IsClosedFromTheDeadlineOn) {
  const auto deadline = messaging::parse_closes_at(std::string("2024-01-01T02:00:00+02:00"));
  ASSERT_TRUE(deadline);
  EXPECT_EQ(*deadline, *messaging::parse_closes_at(std::string("2024-01-01T00:00:00Z")));
  EXPECT_FALSE(messaging::poll_is_closed(deadline, *deadline - std::chrono::nanoseconds(1)));
  EXPECT_TRUE(messaging::poll_is_closed(deadline, *deadline));
  EXPECT_FALSE(messaging::poll_is_closed(std::nullopt, *deadline));
  EXPECT_FALSE(messaging::parse_closes_at(std::nullopt));
}

}  // namespace
}  // namespace tovik::routes::testing
