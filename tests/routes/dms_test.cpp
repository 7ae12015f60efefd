// Direct conversations over HTTP: opening and accepting, the three lists, blocking and unblocking,
// conversation keys and the assistant's replies.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "server/routes/dms.hpp"
#include "server/routes/messages.hpp"
#include "tests/routes/relations_fixture.hpp"

namespace tovik::routes::testing {
namespace {

namespace json = boost::json;
using dms::accept_dm_request;
using dms::bot_message;
using dms::create_dm;
using dms::list_blocked_dms;
using dms::list_dm_requests;
using dms::list_dms;
using dms::report_dm_spam;
using dms::unblock_dm;

std::string open_body(const std::string& user_id) { return json::serialize(json::object{{"user_id", user_id}}); }

// Keeps the order of the answer, so comparing with a vector checks order and count as well as the
// ids. as_array throws when the answer is not an array, so an error object cannot pass for an
// empty list.
std::vector<std::string> ids_of(const Answer& list) {
  std::vector<std::string> ids;
  for (const auto& entry : list.json.as_array()) ids.emplace_back(entry.at("id").as_string());
  return ids;
}

class DmsTest : public RelationsTest {
 protected:
  // The conversation of dave and erin opened by dave as a request; gives its id.
  std::string request_from_dave() {
    // Dave and erin are not friends unless a test calls befriend first, which is why this opens a
    // pending request and not an accepted conversation.
    auto opened = call(create_dm, "dave", {}, open_body("erin"));
    EXPECT_EQ(opened.status, 201u) << opened.body;
    // A function that returns a value cannot use ASSERT, so a body that is not an object gives an
    // empty id and the test runs on with the failure already recorded.
    return opened.json.is_object() ? text(opened.json.at("id")) : std::string();
  }
};

TEST_F(DmsTest, OpeningRefusesBadTargetsBeforeAnythingElse) {
  exec("INSERT INTO user_settings (user_id, ai_bot_enabled, updated_at) VALUES ('frank', 0, '2024-01-01')");
  // With the conversation already stored, the 403 below shows that the assistant's setting is
  // checked even when there is a row that could simply be returned.
  add_conversation("frank-ai", "frank", "system-tovik");
  struct Case {
    const char* caller;
    const char* target;
    unsigned status;
    const char* error;
  };
  const Case cases[] = {
      {"dave", "dave", 400, "Cannot create DM with yourself"},
      {"dave", "nobody", 404, "User not found"},
      {"frank", "system-tovik", 403, "Tovik AI bot is disabled"},  // also with the conversation there
  };
  for (const auto& c : cases) {
    auto answer = call(create_dm, c.caller, {}, open_body(c.target));
    EXPECT_EQ(answer.status, c.status) << c.target;
    EXPECT_EQ(answer.error(), c.error) << c.target;
  }
  // A refusal must leave nothing behind. The conversation seeded above belongs to frank, so it
  // does not disturb this count.
  EXPECT_EQ(count("SELECT COUNT(*) FROM dm_channels WHERE user1_id = 'dave' OR user2_id = 'dave'"), 0);
}

TEST_F(DmsTest, FriendsOpenAcceptedAndTheFriendIsToldAsHeSeesIt) {
  // Friendship is what makes the new conversation start as accepted with no requester; without it
  // the same call stores a pending request.
  befriend("dave", "erin");
  // Erin listens without naming any conversation, so the event has to reach her as a user, and her
  // subscription checked below must come from the route.
  auto erin = listen("erin", {});
  auto opened = call(create_dm, "dave", {}, open_body("erin"));
  ASSERT_EQ(opened.status, 201u) << opened.body;
  const auto& record = opened.json.as_object();
  EXPECT_EQ(record.at("status"), "accepted");
  EXPECT_TRUE(record.at("requester_id").is_null());
  EXPECT_EQ(record.at("other_user").at("id"), "erin");
  EXPECT_TRUE(record.at("last_message").is_null());
  EXPECT_TRUE(record.at("last_sequence").is_null());
  const std::string id = text(record.at("id"));
  EXPECT_TRUE(subscribed(id, "dave"));
  EXPECT_TRUE(subscribed(id, "erin"));

  const auto frames = erin->frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].at("type"), "dm_channel_created");
  // other_user depends on who receives the record: dave's answer names erin, while the event sent
  // to erin names dave.
  EXPECT_EQ(frames[0].at("data").at("other_user").at("id"), "dave");
  EXPECT_EQ(frames[0].at("data").at("other_user").at("display_name"), "Dave D");

  // Both receive the plain key made at creation; the column holds its sealed form.
  const std::string stored = stored_text("SELECT encryption_key FROM dm_channels WHERE id = '" + id + "'");
  // The differing lengths, 96 stored against 44 sent, show that the column does not hold the key
  // as clients get it.
  EXPECT_EQ(stored.size(), 96u);
  EXPECT_EQ(text(record.at("encryption_key")).size(), 44u);
  EXPECT_EQ(frames[0].at("data").at("encryption_key"), record.at("encryption_key"));
  // Opening the stored form must give back the very key that was sent. value_or turns a failed
  // opening into an empty string, which fails the comparison instead of throwing.
  EXPECT_EQ(dms::decrypt_dm_key(state_, stored).value_or(""), text(record.at("encryption_key")));
}

TEST_F(DmsTest, ARequestIsListedForBothSidesAndAcceptedByTheRecipientOpeningIt) {
  auto dave = listen("dave", {});
  auto erin = listen("erin", {});
  const std::string id = request_from_dave();
  // Reading the types also empties erin's queue, so the later check that a repeated opening sends
  // nothing looks only at what came after this point.
  EXPECT_EQ(erin->types(), std::vector<std::string>{"dm_channel_created"});

  // A pending request sits in a different list for each side: the opener finds it among the
  // ordinary conversations, the recipient only among the requests until it is accepted.
  auto daves = call(list_dms, "dave");
  ASSERT_EQ(ids_of(daves), std::vector<std::string>{id});
  EXPECT_EQ(daves.json.at(0).at("status"), "pending");
  EXPECT_EQ(daves.json.at(0).at("requester_id"), "dave");
  EXPECT_EQ(ids_of(call(list_dm_requests, "erin")), std::vector<std::string>{id});
  EXPECT_TRUE(ids_of(call(list_dms, "erin")).empty());
  EXPECT_TRUE(ids_of(call(list_dm_requests, "dave")).empty());
  EXPECT_TRUE(ids_of(call(list_blocked_dms, "erin")).empty());

  // The opener again: the same request, nothing sent.
  auto again = call(create_dm, "dave", {}, open_body("erin"));
  // 200 instead of 201 tells the caller that the conversation already existed.
  EXPECT_EQ(again.status, 200u);
  EXPECT_EQ(again.json.at("status"), "pending");
  EXPECT_TRUE(erin->frames().empty());
  // Discards what dave has received so far, so that the single frame expected below can only come
  // from the acceptance.
  dave->frames();

  // The recipient opening it accepts it and the opener is told.
  auto accepted = call(create_dm, "erin", {}, open_body("dave"));
  // The same route that created the request accepts it when the other side calls it. No new row is
  // made, hence 200, and the requester is cleared along with the change of status.
  ASSERT_EQ(accepted.status, 200u) << accepted.body;
  EXPECT_EQ(accepted.json.at("status"), "accepted");
  EXPECT_TRUE(accepted.json.at("requester_id").is_null());
  const auto frames = dave->frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].at("type"), "dm_channel_created");
  EXPECT_EQ(frames[0].at("data").at("status"), "accepted");
  EXPECT_EQ(frames[0].at("data").at("other_user").at("id"), "erin");
  EXPECT_EQ(ids_of(call(list_dms, "erin")), std::vector<std::string>{id});
}

TEST_F(DmsTest, AcceptRouteChecksTheRequestAndItsRecipient) {
  const std::string id = request_from_dave();
  add_conversation("accepted", "dave", "frank");
  add_conversation("odd", "erin", "frank", "pending");  // a request without requester
  add_conversation("erin-blocked", "erin", "owner", "blocked", "owner", "erin");
  struct Case {
    const char* caller;
    std::string dm;
    unsigned status;
    const char* error;
  };
  // Dave belongs to the conversation and is told why he is refused, while frank, who is outside
  // it, gets the same 404 as for a request that does not exist. Being a participant is not enough
  // either: frank's accepted and erin's blocked conversation are not pending, so they also answer
  // 404.
  const Case cases[] = {
      {"dave", id, 403, "Only the recipient can accept this request"},
      {"frank", id, 404, "Message request not found"},
      {"frank", "accepted", 404, "Message request not found"},
      {"erin", "erin-blocked", 404, "Message request not found"},
      {"erin", "odd", 400, "Invalid message request"},
  };
  // The refusals run before the real acceptance, which therefore also proves that dave's own
  // attempt left the request pending.
  for (const auto& c : cases) {
    auto answer = call(accept_dm_request, c.caller, {c.dm});
    EXPECT_EQ(answer.status, c.status) << c.dm << " by " << c.caller;
    EXPECT_EQ(answer.error(), c.error) << c.dm << " by " << c.caller;
  }

  // Listening starts after the refusals, so the one event below belongs to the acceptance.
  auto dave = listen("dave", {});
  auto accepted = call(accept_dm_request, "erin", {id});
  ASSERT_EQ(accepted.status, 200u) << accepted.body;
  EXPECT_EQ(accepted.json.at("status"), "accepted");
  EXPECT_EQ(accepted.json.at("other_user").at("id"), "dave");
  EXPECT_EQ(dave->types(), std::vector<std::string>{"dm_channel_created"});
  EXPECT_TRUE(subscribed(id, "erin"));
  EXPECT_TRUE(subscribed(id, "dave"));
}

// A request blocked between the acceptance's read and its write stays blocked: 404, no
// subscription, no event. The trigger makes the guarded update change nothing, as the block does.
TEST_F(DmsTest, AnAcceptanceThatFindsTheRequestGoneChangesNothing) {
  const std::string id = request_from_dave();
  auto dave = listen("dave", {});
  // Dave is taken out of the conversation first; otherwise a subscription left from the opening
  // would hide whether the failed acceptance adds one.
  state_.broker->unsubscribe(id, "dave");
  // RAISE(IGNORE) skips the row without raising an error, so the update succeeds with no row
  // changed. The routes have to notice that nothing changed, since no failure is reported to them.
  exec("CREATE TRIGGER block_first BEFORE UPDATE OF status ON dm_channels BEGIN SELECT RAISE(IGNORE); END;");
  auto by_route = call(accept_dm_request, "erin", {id});
  EXPECT_EQ(by_route.status, 404u);
  EXPECT_EQ(by_route.error(), "Message request not found");
  auto by_opening = call(create_dm, "erin", {}, open_body("dave"));
  EXPECT_EQ(by_opening.status, 404u);
  EXPECT_EQ(by_opening.error(), "Message request not found");
  EXPECT_FALSE(subscribed(id, "erin"));
  EXPECT_FALSE(subscribed(id, "dave"));
  EXPECT_TRUE(dave->frames().empty());
}

TEST_F(DmsTest, ASpamReportBlocksForBothUntilTheReporterUnblocks) {
  const std::string id = request_from_dave();
  // A running call is added because blocking must end it as well; the checks below expect its end
  // to be announced before the removal of the conversation.
  add_call(id, "dave", "erin");
  auto dave = listen("dave", {id});
  auto erin = listen("erin", {id});

  auto reported = call(report_dm_spam, "erin", {id});
  ASSERT_EQ(reported.status, 204u) << reported.body;
  EXPECT_TRUE(reported.body.empty());
  for (auto* listener : {dave.get(), erin.get()}) {
    const auto frames = listener->frames();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].at("type"), "dm_call_ended");
    EXPECT_EQ(frames[1].at("type"), "dm_channel_removed");
    EXPECT_EQ(frames[1].at("data"), (json::object{{"dm_channel_id", id}}));
  }
  // The events alone would not prove the state: the call must be gone from the broker and both
  // sides unsubscribed, or they would go on receiving what is published to the conversation.
  EXPECT_FALSE(state_.broker->dm_calls().get(id));
  EXPECT_FALSE(subscribed(id, "dave"));
  EXPECT_FALSE(subscribed(id, "erin"));

  EXPECT_TRUE(ids_of(call(list_dms, "dave")).empty());
  EXPECT_TRUE(ids_of(call(list_dm_requests, "erin")).empty());
  auto blocked = call(list_blocked_dms, "erin");
  // Only the reporter finds the conversation among the blocked ones; for dave it is in none of the
  // lists checked here. The requester is still recorded while it is blocked.
  ASSERT_EQ(ids_of(blocked), std::vector<std::string>{id});
  EXPECT_EQ(blocked.json.at(0).at("status"), "blocked");
  EXPECT_EQ(blocked.json.at(0).at("requester_id"), "dave");
  EXPECT_TRUE(ids_of(call(list_blocked_dms, "dave")).empty());

  struct Case {
    http::SignedInHandler handler;
    const char* caller;
    std::optional<std::string> body;
    unsigned status;
    const char* error;
  };
  // The two sides get different words when opening again: erin is reminded of her report, while
  // dave only learns that she is not accepting messages. A second report answers 404 to both, as
  // it does to an outsider, so a blocked conversation cannot be reported again.
  const Case cases[] = {
      {&create_dm, "dave", open_body("erin"), 403, "This user is not accepting messages"},
      {&create_dm, "erin", open_body("dave"), 403, "You reported this conversation as spam"},
      {&unblock_dm, "dave", std::nullopt, 404, "Blocked conversation not found"},
      {&report_dm_spam, "dave", std::nullopt, 404, "Conversation not found"},
      {&report_dm_spam, "erin", std::nullopt, 404, "Conversation not found"},
      {&report_dm_spam, "frank", std::nullopt, 404, "Conversation not found"},
      {&messages::send_message, "dave", R"({"content":"hi","nonce":""})", 403, "This direct message is blocked"},
      {&messages::send_message, "erin", R"({"content":"hi","nonce":""})", 403, "This direct message is blocked"},
  };
  for (const auto& c : cases) {
    // create_dm finds the other user in its body and takes no path parameter; the remaining
    // handlers take the conversation's id from the path.
    const std::vector<std::string> params =
        c.handler == &create_dm ? std::vector<std::string>{} : std::vector<std::string>{id};
    auto answer = call(c.handler, c.caller, params, c.body);
    EXPECT_EQ(answer.status, c.status) << c.caller << " " << c.error;
    EXPECT_EQ(answer.error(), c.error) << c.caller;
  }
  // None of the refused calls may send dave anything. This also leaves his queue empty for the
  // single frame expected after the unblocking.
  EXPECT_TRUE(dave->frames().empty());

  // Only the reporter unblocks; the conversation comes back accepted, to both.
  auto unblocked = call(unblock_dm, "erin", {id});
  ASSERT_EQ(unblocked.status, 200u) << unblocked.body;
  // The conversation was still a pending request when it was reported, yet unblocking makes it
  // accepted and clears the requester instead of restoring the request.
  EXPECT_EQ(unblocked.json.at("status"), "accepted");
  EXPECT_TRUE(unblocked.json.at("requester_id").is_null());
  const auto frames = dave->frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].at("type"), "dm_channel_created");
  EXPECT_EQ(frames[0].at("data").at("other_user").at("id"), "erin");
  EXPECT_TRUE(subscribed(id, "dave"));
  EXPECT_TRUE(subscribed(id, "erin"));
  EXPECT_EQ(ids_of(call(list_dms, "dave")), std::vector<std::string>{id});
}

TEST_F(DmsTest, ListsShowTheLatestActivityFirstAtMostAHundred) {
  // 150 conversations of dave; conversation i has a message at minute i when i is odd, and was
  // created at second i otherwise.
  std::string rows;
  for (int i = 0; i < 150; ++i) {
    const std::string user = fmt::format("u{:03}", i);
    rows += fmt::format("INSERT INTO users (id, username, password_hash, display_name, created_at) "
                        "VALUES ('{0}', '{0}', 'x', '{0}', '2024-01-01T00:00:00+00:00');",
                        user);
    const std::string id = fmt::format("c{:03}", i);
    rows += fmt::format("INSERT INTO dm_channels (id, user1_id, user2_id, created_at, status) "
                        "VALUES ('{}', 'dave', '{}', '2024-05-01T00:00:{:02}+00:00', 'accepted');",
                        id, user, i % 60);
    // Messages date from June and creations from May, so a conversation with a message outranks
    // one without. For i = 149 the message is at 149 / 60 = 2 hours and 149 % 60 = 29 minutes, the
    // latest of all.
    if (i % 2 == 1) {
      rows += fmt::format("INSERT INTO messages (id, channel_id, author_id, content, nonce, sequence, created_at) "
                          "VALUES ('m{0}', '{0}', 'dave', 'x', '', 1, '2024-06-01T{1:02}:{2:02}:00+00:00');",
                          id, i / 60, i % 60);
    }
  }
  // One transaction around the 375 inserts saves a commit for each of them.
  exec("BEGIN;" + rows + "COMMIT;");
  auto list = call(list_dms, "dave");
  ASSERT_EQ(list.status, 200u) << list.body;
  const auto ids = ids_of(list);
  ASSERT_EQ(ids.size(), 100u);
  // The 75 with messages come first, newest first; then the others by creation time, ties by id
  // descending (c118 and c058 share their second).
  EXPECT_EQ(ids[0], "c149");
  // Odd numbers from 149 down to 1 fill positions 0 to 74, so c001, with its message at 00:01, is
  // the last that has one.
  EXPECT_EQ(ids[74], "c001");
  // Among the even numbers the highest creation second is 58, reached by 58 and by 118 (118 % 60 =
  // 58), which makes the order of these two depend on the id alone.
  EXPECT_EQ(ids[75], "c118");
  EXPECT_EQ(ids[76], "c058");
  const auto& newest = list.json.at(0).as_object();
  EXPECT_EQ(newest.at("last_message").at("message_id"), "mc149");
  EXPECT_EQ(newest.at("last_sequence"), 1);
  EXPECT_TRUE(newest.at("encryption_key").is_null());  // a row without key reads as none
  // The limit of 100 leaves room for 25 of the 75 conversations without messages, so the last
  // entry is one of them.
  EXPECT_TRUE(list.json.at(99).at("last_message").is_null());
}

// A key that cannot be opened (the token secret changed, say) is a failure, never null or the
// stored text: clients would send plain text for a conversation without key.
TEST_F(DmsTest, AnUnreadableKeyAnswersDatabaseError) {
  add_conversation("garbled", "dave", "erin");
  // Overwriting the first four characters keeps the length of the stored key but spoils its
  // content, so it still looks sealed and fails only when it is opened.
  exec("UPDATE dm_channels SET encryption_key = 'AAAA' || substr(encryption_key, 5) WHERE id = 'garbled'");
  ::testing::internal::CaptureStderr();
  auto list = call(list_dms, "dave");
  // Opening an existing conversation returns its key too, so this path must fail in the same way
  // as the list.
  auto opened = call(create_dm, "erin", {}, open_body("dave"));
  const std::string logged = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(list.status, 500u);
  EXPECT_EQ(list.error(), "Database error");
  EXPECT_EQ(opened.status, 500u);
  EXPECT_EQ(opened.error(), "Database error");
  // The answer says only that the database failed; the log is where the conversation concerned is
  // named.
  EXPECT_NE(logged.find("key of conversation garbled cannot be opened"), std::string::npos) << logged;

  // A key stored plain passes unchanged.
  const std::string plain = conversation_keys::make();
  ASSERT_TRUE(pool().execute("UPDATE dm_channels SET encryption_key = ? WHERE id = 'garbled'", plain));
  auto fixed = call(list_dms, "erin");
  // The same row now reads without error, so the earlier 500 came from the key alone.
  ASSERT_EQ(fixed.status, 200u);
  EXPECT_EQ(text(fixed.json.at(0).at("encryption_key")), plain);
}

TEST_F(DmsTest, AssistantRepliesAreStoredAsTheAssistantAndReachEverySubscriber) {
  add_conversation("ai", "dave", "system-tovik");
  add_conversation("erin-ai", "erin", "system-tovik");
  add_conversation("human", "dave", "erin");
  exec("INSERT INTO user_settings (user_id, ai_bot_enabled, updated_at) VALUES ('frank', 0, '2024-01-01')");
  add_conversation("frank-ai", "frank", "system-tovik");
  // Seven messages by dave fix the next sequence number: the first stored reply must get 8.
  for (int sequence = 1; sequence <= 7; ++sequence) insert_message("ai", "dave", sequence);

  const auto body = [](const std::string& content) {
    return json::serialize(json::object{{"content", content}, {"nonce", "n1"}});
  };
  struct Case {
    const char* caller;
    const char* dm;
    std::string content;
    unsigned status;
    const char* error;
  };
  // Dave is in the conversation with erin, but she is not the assistant, hence 403; erin's
  // conversation with the assistant is not his and answers 404. The limit counts bytes, not
  // characters: 4001 × 3 = 12003 is refused although 4001 characters would be far below it.
  const Case cases[] = {
      {"dave", "human", "x", 403, "Not a bot DM"},
      {"dave", "erin-ai", "x", 404, "DM not found"},
      {"frank", "frank-ai", "x", 403, "Tovik AI bot is disabled"},
      {"dave", "ai", std::string(12001, 'x'), 400, "Message content exceeds 12000 bytes"},
      // 4001 characters of three bytes each are more than 12000 bytes.
      {"dave", "ai", [] { std::string s; for (int i = 0; i < 4001; ++i) s += "\xe2\x82\xac"; return s; }(), 400,
       "Message content exceeds 12000 bytes"},
  };
  for (const auto& c : cases) {
    auto answer = call(bot_message, c.caller, {c.dm}, body(c.content));
    EXPECT_EQ(answer.status, c.status) << c.dm << " " << c.error;
    EXPECT_EQ(answer.error(), c.error) << c.dm;
  }
  // Checked before any valid reply, so a refused one that was stored all the same would show here.
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE author_id = 'system-tovik'"), 0);

  auto dave = listen("dave", {"ai"});
  // Exactly 12000 bytes still pass, which with the 12001 refused above fixes the limit on both
  // sides.
  auto reply = call(bot_message, "dave", {"ai"}, body(std::string(12000, 'y')));
  ASSERT_EQ(reply.status, 201u) << reply.body;
  const auto& record = reply.json.as_object();
  EXPECT_EQ(record.at("author_id"), "system-tovik");
  EXPECT_EQ(record.at("author_name"), "Tovik");
  EXPECT_EQ(record.at("channel_id"), "ai");
  EXPECT_EQ(record.at("sequence"), 8);
  EXPECT_EQ(record.at("nonce"), "n1");
  EXPECT_EQ(record.at("is_system"), false);
  EXPECT_TRUE(record.at("reply_to_id").is_null());
  const auto frames = dave->frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].at("type"), "new_message");
  // Dave made the call and still gets the event as a subscriber, with the same record as in the
  // answer.
  EXPECT_EQ(frames[0].at("data"), reply.json);

  // Empty content and nonce are stored as they are.
  auto empty = call(bot_message, "dave", {"ai"}, R"({"content":"","nonce":""})");
  EXPECT_EQ(empty.status, 201u);
  // Replies share one numbering with dave's messages: 7 seeded, then 8 and now 9.
  EXPECT_EQ(empty.json.at("sequence"), 9);
}

}  // namespace
}  // namespace tovik::routes::testing
