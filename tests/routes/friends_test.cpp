// Friend requests, friendships and friend removal with the teardown of the pair's conversation.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "server/routes/friends.hpp"
#include "shared/ids.hpp"
#include "tests/routes/relations_fixture.hpp"

namespace tovik::routes::testing {
namespace {

namespace json = boost::json;
using friends::accept_request;
using friends::list_friends;
using friends::list_outgoing;
using friends::list_pending;
using friends::reject_request;
using friends::remove_friend;
using friends::send_request;

// Building the body through the JSON library escapes any quote or backslash in the name.
std::string ask(const std::string& username) { return json::serialize(json::object{{"username", username}}); }

// Friends, pending and outgoing lists all nest the other account under "user", so one helper reads
// the three; it keeps their order.
std::vector<std::string> user_ids(const Answer& list) {
  std::vector<std::string> ids;
  for (const auto& entry : list.json.as_array()) ids.emplace_back(entry.at("user").at("id").as_string());
  return ids;
}

class FriendsTest : public RelationsTest {};

TEST_F(FriendsTest, RequestsReachTheNamedAccountInAnyLetterCase) {
  // This friendship exists only for the "Already friends" row of the table below.
  befriend("dave", "frank");
  auto erin = listen("erin", {});
  auto sent = call(send_request, "dave", {}, ask("ERIN"));
  ASSERT_EQ(sent.status, 204u) << sent.body;
  const auto frames = erin->frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].at("type"), "friend_request");
  // Whole-object equality also guards against extra account fields reaching the recipient.
  EXPECT_EQ(frames[0].at("data").at("from_user"),
            (json::object{{"id", "dave"}, {"username", "Dave"}, {"display_name", "Dave D"}, {"avatar", nullptr},
                          {"created_at", "2024-02-01T00:00:00Z"}}));

  struct Case {
    const char* caller;
    const char* username;
    unsigned status;
    const char* error;
  };
  // Names are matched without regard to case here too: "dAVE" is recognised as the caller and
  // "tovik" as the assistant. An open request blocks a second one from either side, so erin cannot
  // send her own while dave's is waiting.
  const Case cases[] = {
      {"dave", "dAVE", 400, "Cannot send friend request to yourself"},
      {"dave", "tovik", 400, "Tovik AI is already available — no friend request needed"},
      {"dave", "nobody", 404, "User not found"},
      {"dave", "erin", 409, "Friend request already pending"},
      {"erin", "dave", 409, "Friend request already pending"},  // the other way: accept it instead
      {"dave", "frank", 409, "Already friends"},
  };
  for (const auto& c : cases) {
    auto answer = call(send_request, c.caller, {}, ask(c.username));
    EXPECT_EQ(answer.status, c.status) << c.caller << " to " << c.username;
    EXPECT_EQ(answer.error(), c.error) << c.caller << " to " << c.username;
  }
  // One pending row means that none of the refused requests stored anything.
  EXPECT_EQ(count("SELECT COUNT(*) FROM friendships WHERE status = 'pending'"), 1);
  // Her earlier frame was already read, so an empty result shows that the refusals sent her
  // nothing.
  EXPECT_TRUE(erin->frames().empty());

  // The same request appears as pending for its recipient and as outgoing for its sender, never as
  // pending for dave.
  EXPECT_EQ(user_ids(call(list_pending, "erin")), std::vector<std::string>{"dave"});
  auto outgoing = call(list_outgoing, "dave");
  EXPECT_EQ(user_ids(outgoing), std::vector<std::string>{"erin"});
  EXPECT_EQ(outgoing.json.at(0).at("status"), "pending");
  EXPECT_TRUE(user_ids(call(list_pending, "dave")).empty());
}

TEST_F(FriendsTest, AcceptingMakesBothFriendsSinceOneMomentAndExchangesPresence) {
  ASSERT_EQ(call(send_request, "dave", {}, ask("erin")).status, 204u);
  struct Case {
    const char* caller;
    const char* requester;
  };
  // Only the recipient accepts or refuses; the requester's tries change nothing.
  for (const auto& c : {Case{"dave", "erin"}, Case{"frank", "dave"}}) {
    // Both routes run for each pair. Dave names erin, who has sent him nothing, and frank names
    // dave, whose request went to someone else; both get the same 404.
    for (auto handler : {&accept_request, &reject_request}) {
      auto answer = call(handler, c.caller, {c.requester});
      EXPECT_EQ(answer.status, 404u);
      EXPECT_EQ(answer.error(), "No pending friend request from this user");
    }
  }
  auto dave = listen("dave", {});
  auto erin = listen("erin", {});
  // Erin's status is set before she accepts, so there is a presence to pass on when the friendship
  // begins.
  state_.broker->set_presence("erin", model::PresenceStatus::busy);

  ASSERT_EQ(call(accept_request, "erin", {"dave"}).status, 204u);
  // The requester hears of the acceptance first and of erin's presence second.
  EXPECT_EQ(dave->types(), (std::vector<std::string>{"friend_accepted", "presence_update"}));
  const auto erins = erin->frames();
  // Erin made the change herself, so her only frame is dave's presence.
  ASSERT_EQ(erins.size(), 1u);
  EXPECT_EQ(erins[0].at("data"), (json::object{{"user_id", "dave"}, {"status", "online"}}));

  auto daves_friends = call(list_friends, "dave");
  auto erins_friends = call(list_friends, "erin");
  // The assistant takes index 0, which is why the checks below read the real friend at index 1.
  EXPECT_EQ(user_ids(daves_friends), (std::vector<std::string>{"system-tovik", "erin"}));
  EXPECT_EQ(user_ids(erins_friends), (std::vector<std::string>{"system-tovik", "dave"}));
  // The two lists must show the same time, so accepting has to stamp both sides with one value
  // rather than read the clock for each.
  EXPECT_EQ(daves_friends.json.at(1).at("since"), erins_friends.json.at(1).at("since"));
  EXPECT_EQ(daves_friends.json.at(1).at("status"), "accepted");
  EXPECT_TRUE(user_ids(call(list_pending, "erin")).empty());

  // Acceptance used up the pending request, so a repeat finds none and gives 404.
  auto twice = call(accept_request, "erin", {"dave"});
  EXPECT_EQ(twice.status, 404u);
}

// Refusing deletes the row instead of marking it refused, so nothing is left to block the next
// request. The requester is not told of the refusal.
TEST_F(FriendsTest, ARefusedRequesterMayAskAgainAtOnce) {
  ASSERT_EQ(call(send_request, "dave", {}, ask("erin")).status, 204u);
  auto dave = listen("dave", {});
  ASSERT_EQ(call(reject_request, "erin", {"dave"}).status, 204u);
  EXPECT_TRUE(dave->frames().empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM friendships"), 0);
  EXPECT_EQ(call(send_request, "dave", {}, ask("erin")).status, 204u);
}

TEST_F(FriendsTest, TheAssistantIsTheFirstFriendWhileSwitchedOn) {
  // Dave gets a real friend so that switching the assistant off can be seen to remove only its
  // entry.
  befriend("dave", "erin");
  auto list = call(list_friends, "frank");
  ASSERT_EQ(list.status, 200u);
  ASSERT_EQ(user_ids(list), std::vector<std::string>{"system-tovik"});
  // Frank has no friendship of his own here, and the assistant's entry gives its account creation
  // time as the start.
  EXPECT_EQ(list.json.at(0).at("since"), list.json.at(0).at("user").at("created_at"));
  EXPECT_EQ(list.json.at(0).at("user").at("username"), "Tovik");

  exec("INSERT INTO user_settings (user_id, ai_bot_enabled, updated_at) VALUES ('frank', 0, '2024-01-01'),"
       " ('dave', 0, '2024-01-01')");
  EXPECT_TRUE(user_ids(call(list_friends, "frank")).empty());
  EXPECT_EQ(user_ids(call(list_friends, "dave")), std::vector<std::string>{"erin"});
}

class FriendRemovalTest : public RelationsTest {
 protected:
  // A message in the conversation with a reaction, a pin, read markers and two attachments, of
  // which only the first has its file.
  std::filesystem::path fill_conversation(const std::string& dm_id, const std::string& author) {
    // The message comes first because the reaction, the pin and both attachments below refer to
    // its id.
    const std::string message = insert_message(dm_id, author, 1);
    // This id serves as both the first attachment's key and its file name; the second attachment
    // takes a fresh id that never gets a file.
    const std::string stored = new_id();
    exec(fmt::format(
        "INSERT INTO reactions (id, message_id, channel_id, user_id, emoji, created_at) VALUES "
        "  ('r-{0}', '{1}', '{0}', '{2}', 'x', '2024-01-01');"
        "INSERT INTO pinned_messages (message_id, channel_id, pinned_by, pinned_at) VALUES ('{1}', '{0}', '{2}', '2024-01-01');"
        "INSERT INTO read_markers (user_id, channel_id, last_read_sequence, updated_at) VALUES"
        "  ('{2}', '{0}', 1, '2024-01-01');"
        "INSERT INTO attachments (id, message_id, channel_id, uploader_id, filename, content_type, size, created_at)"
        "  VALUES ('{3}', '{1}', '{0}', '{2}', 'f', 'text/plain', 1, '2024-01-01'),"
        "         ('{4}', '{1}', '{0}', '{2}', 'f', 'text/plain', 1, '2024-01-01');",
        dm_id, message, author, stored, new_id()));
    const auto file = std::filesystem::path(state_.uploads_dir) / stored;
    // The stream is a temporary that closes at the end of this statement, so the file is complete
    // before any route looks for it.
    std::ofstream(file) << "x";
    return file;
  }

  // Adds up what is left of a conversation across six tables. After fill_conversation the sum is
  // 7: one message, one reaction, one pin, two attachments, one read marker and the conversation
  // itself. Zero therefore also rules out orphaned rows.
  std::int64_t rows_of(const std::string& dm_id) {
    std::int64_t total = 0;
    for (const char* table : {"messages", "reactions", "pinned_messages", "attachments", "read_markers"}) {
      total += count(fmt::format("SELECT COUNT(*) FROM {} WHERE channel_id = '{}'", table, dm_id));
    }
    // Counted apart from the loop because this table is keyed by id and has no part in the
    // channel_id query.
    return total + count(fmt::format("SELECT COUNT(*) FROM dm_channels WHERE id = '{}'", dm_id));
  }
};

// Ending a friendship removes the conversation's rows, the stored file, the running call and both
// subscriptions. Dave's conversation with frank is there to show that nothing beyond the pair is
// touched.
TEST_F(FriendRemovalTest, RemovingAFriendTearsDownTheirConversationForBoth) {
  befriend("dave", "erin");
  add_conversation("de", "dave", "erin");
  add_conversation("df", "dave", "frank");
  const auto file = fill_conversation("de", "dave");
  add_call("de", "erin", "dave", true);
  auto dave = listen("dave", {"de", "df"});
  auto erin = listen("erin", {"de"});

  ::testing::internal::CaptureStderr();
  // Error output is captured around this call alone, so whatever is logged comes from the removal.
  auto removed = call(remove_friend, "dave", {"erin"});
  const std::string logged = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(removed.status, 204u) << removed.body;
  EXPECT_EQ(logged, "");  // the missing second file is no failure
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(rows_of("de"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM friendships"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM dm_channels WHERE id = 'df'"), 1);
  EXPECT_FALSE(state_.broker->dm_calls().get("de"));
  EXPECT_FALSE(subscribed("de", "dave"));
  EXPECT_FALSE(subscribed("de", "erin"));
  // Dave loses one subscription and keeps the other, so unsubscribing has to name the conversation
  // instead of dropping all he has.
  EXPECT_TRUE(subscribed("df", "dave"));
  for (auto* listener : {dave.get(), erin.get()}) {
    // Both sides, the caller included, learn that the call ended before they learn that its
    // conversation is gone.
    EXPECT_EQ(listener->types(), (std::vector<std::string>{"dm_call_ended", "dm_channel_removed"}));
  }
}

// On a request that is still pending, remove_friend serves as withdrawal for the sender and as
// refusal for the recipient.
TEST_F(FriendRemovalTest, WithdrawingOrRefusingARequestAlsoRemovesThePairsConversation) {
  struct Case {
    const char* caller;
    const char* other;
  };
  // Dave sends the request in both rounds and only the remover changes. The second round reuses
  // the conversation id "request", so it also depends on the first one having cleaned up.
  for (const auto& c : {Case{"dave", "erin"}, Case{"erin", "dave"}}) {
    ASSERT_EQ(call(send_request, "dave", {}, ask("erin")).status, 204u);
    add_conversation("request", "dave", "erin", "pending", "dave");
    auto answer = call(remove_friend, c.caller, {c.other});
    EXPECT_EQ(answer.status, 204u) << c.caller;
    EXPECT_EQ(count("SELECT COUNT(*) FROM friendships"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM dm_channels WHERE id = 'request'"), 0) << c.caller;
  }
}

// The assistant's id is matched exactly, so "System-Tovik" falls through to the ordinary check and
// gives 404. Erin's row shows that a conversation without a friendship is not enough for a removal
// and is left alone.
TEST_F(FriendRemovalTest, RefusalsLeaveEverythingInPlace) {
  add_conversation("de", "dave", "erin");
  struct Case {
    const char* friend_id;
    unsigned status;
    const char* error;
  };
  const Case cases[] = {
      {"system-tovik", 400, "Tovik AI can't be removed"},
      {"System-Tovik", 404, "Not friends with this user"},
      {"erin", 404, "Not friends with this user"},  // a conversation but no friendship
  };
  for (const auto& c : cases) {
    auto answer = call(remove_friend, "dave", {c.friend_id});
    EXPECT_EQ(answer.status, c.status) << c.friend_id;
    EXPECT_EQ(answer.error(), c.error) << c.friend_id;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM dm_channels WHERE id = 'de'"), 1);
}

// A reported user cannot erase the block by befriending and unfriending the reporter.
TEST_F(FriendRemovalTest, ABlockedConversationSurvivesTheEndOfTheFriendship) {
  // Erin has blocked the conversation and dave is the one who ends the friendship, so the caller
  // here is not the user who set the block.
  befriend("dave", "erin");
  add_conversation("de", "dave", "erin", "blocked", std::nullopt, "erin");
  fill_conversation("de", "dave");
  auto dave = listen("dave", {});
  ASSERT_EQ(call(remove_friend, "dave", {"erin"}).status, 204u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM friendships"), 0);
  // All 7 rows that fill_conversation and add_conversation made are still there, the messages and
  // attachments as well as the block.
  EXPECT_EQ(rows_of("de"), 7);
  EXPECT_EQ(stored_text("SELECT blocked_by FROM dm_channels WHERE id = 'de'"), "erin");
  // Since the conversation stays, dave must not be told that it was removed.
  EXPECT_TRUE(dave->frames().empty());
}

// The friendship rows go with the conversation or not at all, so the removal can be retried.
TEST_F(FriendRemovalTest, AFailedTeardownKeepsTheFriendship) {
  befriend("dave", "erin");
  add_conversation("de", "dave", "erin");
  // The trigger aborts any delete on dm_channels, forcing a failure in the middle of the teardown.
  exec("CREATE TRIGGER refuse BEFORE DELETE ON dm_channels BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  auto failed = call(remove_friend, "dave", {"erin"});
  EXPECT_EQ(failed.status, 500u);
  // The answer carries a general text and not the trigger's own "refused".
  EXPECT_EQ(failed.error(), "Database error");
  // An accepted friendship takes two rows, one for each side, and both have to be back after the
  // rollback.
  EXPECT_EQ(count("SELECT COUNT(*) FROM friendships"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM dm_channels WHERE id = 'de'"), 1);

  exec("DROP TRIGGER refuse");
  // The same request now succeeds, which it could not do if the failed attempt had already removed
  // the friendship: the route would answer 404.
  EXPECT_EQ(call(remove_friend, "dave", {"erin"}).status, 204u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM dm_channels WHERE id = 'de'"), 0);
}

}  // namespace
}  // namespace tovik::routes::testing
