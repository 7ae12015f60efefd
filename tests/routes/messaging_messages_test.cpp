// Sending, editing, deleting, paging and pinning messages over HTTP, and the same changes sent as
// gateway frames.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "server/auth/remembered_users.hpp"
#include "server/messaging/operations.hpp"
#include "server/messaging/records.hpp"
#include "server/routes/messages.hpp"
#include "server/routes/polls.hpp"
#include "server/routes/reactions.hpp"
#include "server/gateway/message_changes.hpp"
#include "tests/routes/messaging_fixture.hpp"

namespace tovik::routes::testing {
namespace {

namespace json = boost::json;
using messages::delete_message;
using messages::edit_message;
using messages::list_messages;
using messages::list_pinned;
using messages::pin_message;
using messages::send_message;
using messages::unpin_message;

// Builds the JSON body used for both sends and edits. The nonce is fixed at "n", and reply_to_id
// is left out altogether when no target is given, so a plain send tests the missing field and not
// an empty string.
std::string send_body(const std::string& content, const std::string& reply_to = {}) {
  json::object body{{"content", content}, {"nonce", "n"}};
  if (!reply_to.empty()) body["reply_to_id"] = reply_to;
  return json::serialize(body);
}

// Reduces a page to its sequence numbers in page order, so one vector comparison checks which
// messages came back and how they are sorted. at() and as_array() throw on an error body, so check
// the status before calling this.
std::vector<std::int64_t> sequences(const json::value& list) {
  std::vector<std::int64_t> out;
  for (const auto& message : list.as_array()) out.push_back(message.at("sequence").as_int64());
  return out;
}

// Adds nothing to the fixture. It gives these tests a suite name of their own, while the users,
// channels and helpers such as call, listen and insert_message come from MessagingTest.
class MessagesTest : public MessagingTest {};

// Bob has to be listening before the send, since the announcement goes out during the request. The
// first message of a channel gets sequence 1, and a message without a poll has no "poll" key at
// all, while missing edits and previews are present as null.
TEST_F(MessagesTest, SendStoresTheRecordAndAnnouncesItToSubscribers) {
  auto bob = listen("bob", {"general"});
  auto sent = call(send_message, "alice", {"general"}, send_body("hello"));
  ASSERT_EQ(sent.status, 201u) << sent.body;
  const auto& record = sent.json.as_object();
  EXPECT_EQ(record.at("author_name"), "Alice");
  EXPECT_EQ(record.at("author_avatar"), "data:image/png;base64,AA==");
  EXPECT_EQ(record.at("sequence"), 1);
  EXPECT_TRUE(record.at("edited_at").is_null());
  EXPECT_TRUE(record.at("reply_preview").is_null());
  EXPECT_TRUE(record.at("attachments").as_array().empty());
  EXPECT_FALSE(record.contains("poll"));
  EXPECT_EQ(record.at("is_system"), false);
  EXPECT_TRUE(std::string(record.at("created_at").as_string()).ends_with("Z"));

  // The same moment has two spellings: the row keeps the offset form ending in +00:00, while the
  // record given to clients ends in Z. Reading the column directly is the only way to see the
  // stored form.
  auto stored = pool().query_one<std::string>("SELECT created_at FROM messages WHERE id = ?",
                                              std::string(record.at("id").as_string()));
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->ends_with("+00:00")) << *stored;

  auto frames = bob->frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].at("type"), "new_message");
  // The frame must carry the very record the sender got back, so a client can treat its own answer
  // and the announcement alike.
  EXPECT_EQ(frames[0].at("data"), sent.json);
}

// With the account records kept in memory, a post after a change of the author's name or avatar
// carries the new ones.
TEST_F(MessagesTest, APostAfterAProfileChangeCarriesTheNewNameAndAvatar) {
  // The store is put in place before the first post, so that post can fill it and the later ones
  // would show a stale name or avatar if a change did not reach it.
  state_.remembered_users = std::make_shared<auth::RememberedUsers>();
  // Each row builds on the ones before it. The first changes nothing and only gets the author
  // remembered; after that the name becomes Alicia and stays so, the avatar is cleared to null,
  // and then a different avatar is set.
  const struct {
    const char* assignments;
    std::optional<std::string> value;
    const char* name;
    std::optional<std::string> avatar;
  } changes[] = {
      {nullptr, std::nullopt, "Alice", "data:image/png;base64,AA=="},
      {"display_name = ?", "Alicia", "Alicia", "data:image/png;base64,AA=="},
      {"avatar = ?", std::nullopt, "Alicia", std::nullopt},
      {"avatar = ?", "data:image/png;base64,AQ==", "Alicia", "data:image/png;base64,AQ=="},
  };
  for (const auto& change : changes) {
    if (change.assignments) {
      // The change object lives only inside this block, so it is gone before the post below. A
      // failed update becomes 0 through value_or, so the assertion covers both an error and an
      // update that matched no row.
      auth::UserChange user_change(state_, "alice");
      ASSERT_EQ(user_change.set(pool(), change.assignments, change.value).value_or(0), 1) << change.assignments;
    }
    auto sent = call(send_message, "alice", {"general"}, send_body("hello"));
    ASSERT_EQ(sent.status, 201u) << sent.body;
    EXPECT_EQ(sent.json.at("author_name"), change.name);
    if (change.avatar) {
      EXPECT_EQ(text(sent.json.at("author_avatar")), *change.avatar);
    } else {
      EXPECT_TRUE(sent.json.at("author_avatar").is_null());
    }
  }
}

// The emoji takes four bytes in UTF-8, so 3000 of them are exactly 12000 bytes and still pass,
// while 12001 one-byte letters fail. Empty content is accepted as well.
TEST_F(MessagesTest, ContentIsLimitedTo12000BytesNotCharacters) {
  std::string four_byte_chars;
  for (int i = 0; i < 3000; ++i) four_byte_chars += "\xF0\x9F\x98\x80";
  struct Case {
    std::string content;
    unsigned status;
  };
  const std::vector<Case> cases = {
      {std::string(12000, 'a'), 201}, {four_byte_chars, 201}, {std::string(12001, 'a'), 400}, {"", 201}};
  for (const auto& c : cases) {
    auto sent = call(send_message, "alice", {"general"}, send_body(c.content));
    EXPECT_EQ(sent.status, c.status) << c.content.size();
    if (c.status == 400) {
      EXPECT_EQ(sent.error(), "Message content exceeds 12000 bytes");
    }
  }
  // Three of the four cases were accepted, so three rows prove that the refused one left nothing
  // behind.
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 3);

  // Sequence 10 keeps this row clear of the numbers 1 to 3 already taken by the sends above. The
  // edit route has to apply the same limit, or a short message could be grown past it afterwards.
  const std::string id = insert_message("general", "alice", 10);
  auto edited = call(edit_message, "alice", {"general", id}, send_body(std::string(12001, 'a')));
  EXPECT_EQ(edited.status, 400u);
  EXPECT_EQ(edited.error(), "Message content exceeds 12000 bytes");
}

// Each case pins down both the status and the text, because the reasons differ. A conversation the
// caller has no part in answers 404 exactly like a channel that does not exist, while a server
// channel answers an outsider with 403.
TEST_F(MessagesTest, SendRefusesCallersWithoutAccess) {
  struct Case {
    std::string user;
    std::string channel;
    unsigned status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"carol", "general", 403, "Not a member of this server"},
      {"alice", "hidden", 403, "Missing permission"},
      {"mute", "general", 403, "Missing permission"},
      {"alice", "blocked", 403, "This direct message is blocked"},
      {"carol", "dm", 404, "Channel not found"},
      {"alice", "nowhere", 404, "Channel not found"},
  };
  for (const auto& c : cases) {
    auto sent = call(send_message, c.user, {c.channel}, send_body("x"));
    EXPECT_EQ(sent.status, c.status) << c.user << " in " << c.channel;
    EXPECT_EQ(sent.error(), c.error) << c.user << " in " << c.channel;
  }
  // An empty user stands for a call without a login, which is refused with 401 before any question
  // of channel access.
  EXPECT_EQ(call(send_message, "", {"general"}, send_body("x")).status, 401u);
  // This count has to come before the last send, which is accepted and stores a row.
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 0);
  // Either participant of a conversation may write in it.
  EXPECT_EQ(call(send_message, "bob", {"dm"}, send_body("hi")).status, 201u);
}

// Both inserted messages have sequence 1, which works because sequences are counted per channel.
// Only the id tells the two reply targets apart, so the route has to check the channel of the
// target and not just that it exists.
TEST_F(MessagesTest, RepliesCarryAPreviewOfAMessageOfTheSameChannelOnly) {
  const std::string target = insert_message("general", "bob", 1, "original");
  const std::string elsewhere = insert_message("dm", "bob", 1, "private");

  auto reply = call(send_message, "alice", {"general"}, send_body("re", target));
  ASSERT_EQ(reply.status, 201u);
  const auto& preview = reply.json.at("reply_preview").as_object();
  EXPECT_EQ(text(preview.at("message_id")), target);
  EXPECT_EQ(preview.at("author_name"), "Bob");
  EXPECT_EQ(preview.at("content"), "original");

  // Over HTTP a target in another channel refuses the whole send with 400. The gateway frame
  // treats the same input differently: it stores the message and leaves the preview null.
  auto foreign = call(send_message, "alice", {"general"}, send_body("re", elsewhere));
  EXPECT_EQ(foreign.status, 400u);
  EXPECT_EQ(foreign.error(), "Reply target not found in this channel");

  // Once the target is gone the reply keeps no reference.
  ASSERT_TRUE(pool().execute("DELETE FROM messages WHERE id = ?", target));
  // One record is left: the target was deleted and the foreign reply was never stored. The row was
  // removed directly in the table, so the cleared reference does not depend on the delete route.
  auto history = call(list_messages, "alice", {"general"});
  ASSERT_EQ(history.json.as_array().size(), 1u);
  EXPECT_TRUE(history.json.at(0).at("reply_to_id").is_null());
  EXPECT_TRUE(history.json.at(0).at("reply_preview").is_null());
}

// The owner is refused although the same user may unpin messages, which needs MANAGE_MESSAGES.
// That right never extends to changing the words of another author.
TEST_F(MessagesTest, OnlyTheAuthorEditsAndTheEditIsAnnounced) {
  const std::string id = insert_message("general", "alice", 1);
  auto bob = listen("bob", {"general"});

  auto refused = call(edit_message, "owner", {"general", id}, send_body("mine now"));
  EXPECT_EQ(refused.status, 403u);
  EXPECT_EQ(refused.error(), "You can only edit your own messages");
  EXPECT_EQ(call(edit_message, "alice", {"general", "missing"}, send_body("x")).error(), "Message not found");
  // Checked before the accepted edit, so neither refusal can hide behind the frame that edit
  // sends.
  EXPECT_TRUE(bob->frames().empty());

  auto edited = call(edit_message, "alice", {"general", id}, send_body("changed"));
  ASSERT_EQ(edited.status, 200u) << edited.body;
  // The edit answer gives the time in its stored +00:00 form, unlike created_at in a sent record,
  // which ends in Z.
  const std::string stored_at(edited.json.at("edited_at").as_string());
  EXPECT_TRUE(stored_at.ends_with("+00:00")) << stored_at;
  EXPECT_EQ(text(edited.json.at("message_id")), id);
  auto frames = bob->frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].at("type"), "message_edited");
  EXPECT_EQ(frames[0].at("data").at("content"), "changed");
  EXPECT_EQ(call(list_messages, "bob", {"general"}).json.at(0).at("content"), "changed");
}

TEST_F(MessagesTest, AnEditOfAMessageDeletedMeanwhileIsNotFoundAndNotAnnounced) {
  const std::string id = insert_message("general", "alice", 1);
  auto bob = listen("bob", {"general"});
  ASSERT_TRUE(pool().execute("DELETE FROM messages WHERE id = ?", id));

  // Calls the shared edit step directly, past the lookup the route does first. That reproduces a
  // deletion landing between the lookup and the update: the update finds no row, and this must
  // come back as a refusal, without a frame for a message that no longer exists.
  auto edited = messaging::apply_edit(state(), id, "general", "late", "n");
  ASSERT_FALSE(edited);
  EXPECT_EQ(edited.error().kind, Refusal::Kind::not_found);
  EXPECT_EQ(edited.error().text, "Message not found");
  EXPECT_TRUE(bob->frames().empty());
}

// Bob takes part in the conversation but did not write the message, so he may not delete it there.
// In a server channel, by contrast, mod may delete what alice wrote.
TEST_F(MessagesTest, DeletionRightsDependOnAuthorshipAndManageMessagesInServerChannelsOnly) {
  const std::string in_general = insert_message("general", "alice", 1);
  const std::string in_dm = insert_message("dm", "alice", 1);

  EXPECT_EQ(call(delete_message, "bob", {"general", in_general}).error(), "You can only delete your own messages");
  EXPECT_EQ(call(delete_message, "bob", {"dm", in_dm}).error(), "You can only delete your own messages");
  // The message exists, but under another channel. The lookup has to match channel and message
  // together, or a moderator of one channel could reach messages elsewhere by naming their own
  // channel in the path.
  EXPECT_EQ(call(delete_message, "mod", {"general", in_dm}).error(), "Message not found");

  auto bob = listen("bob", {"general"});
  EXPECT_EQ(call(delete_message, "mod", {"general", in_general}).status, 204u);
  EXPECT_EQ(bob->types(), std::vector<std::string>{"message_deleted"});
  EXPECT_EQ(call(delete_message, "alice", {"dm", in_dm}).status, 204u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 0);
}

// Puts an attachment, a reaction and a pin on one message, then deletes the message through the
// route. The rows are written directly, so the stored file has to be made by hand as well.
TEST_F(MessagesTest, DeletingAMessageRemovesItsDetailsAndTheStoredBytesOfItsAttachments) {
  const std::string id = insert_message("general", "alice", 1);
  const std::string attachment = "0f0e0d0c-0b0a-4998-8776-655443322110";
  exec("INSERT INTO attachments (id, message_id, channel_id, uploader_id, filename, content_type, size, created_at) "
       "VALUES ('" + attachment + "', '" + id + "', 'general', 'alice', 'a.txt', 'text/plain', 3, "
       "'2024-01-01T00:00:00+00:00');"
       "INSERT INTO reactions (id, message_id, channel_id, user_id, emoji, created_at) VALUES "
       "('r1', '" + id + "', 'general', 'bob', 'x', '2024-01-01T00:00:00+00:00');"
       "INSERT INTO pinned_messages (channel_id, message_id, pinned_by, pinned_at) VALUES "
       "('general', '" + id + "', 'mod', '2024-01-01T00:00:00+00:00');");
  // The bytes of an attachment lie in the uploads directory under the attachment's id, not under
  // its file name a.txt.
  const auto file = std::filesystem::path(state().uploads_dir) / attachment;
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the file is looked for.
  std::ofstream(file) << "abc";
  ASSERT_TRUE(std::filesystem::exists(file));

  EXPECT_EQ(call(delete_message, "alice", {"general", id}).status, 204u);
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(count("SELECT COUNT(*) FROM attachments"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM reactions"), 0);
  // Asks through the route, which must answer with an empty list and not an error once the pinned
  // message is gone.
  EXPECT_EQ(call(list_pinned, "alice", {"general"}).json, json::array());
}

// Uses 120 messages so that both the default page of 50 and the largest page of 100 are shorter
// than the history. Otherwise the limits could not be told from simply running out of messages.
TEST_F(MessagesTest, HistoryPagesBackwardsOldestFirstWithinTheClampedLimit) {
  for (int sequence = 1; sequence <= 120; ++sequence) insert_message("general", "bob", sequence);
  auto range = [](std::int64_t first, std::int64_t last) {
    std::vector<std::int64_t> out;
    for (auto s = first; s <= last; ++s) out.push_back(s);
    return out;
  };
  struct Case {
    std::string query;
    std::vector<std::int64_t> expected;
  };
  // Without a query the newest 50 come back, 71 to 120. The limit is held between 1 and 100, so 0
  // and -5 give one message and 1000 gives 21 to 120. "before" is exclusive: before=71 ends at 70,
  // and before=1 leaves nothing. A value past the newest message acts as no bound, and unknown
  // parameters are ignored.
  const std::vector<Case> cases = {
      {"", range(71, 120)},
      {"limit=0", range(120, 120)},
      {"limit=-5", range(120, 120)},
      {"limit=1000", range(21, 120)},
      {"before=71", range(21, 70)},
      {"before=21&limit=50", range(1, 20)},
      {"before=1", {}},
      {"before=500&limit=3", range(118, 120)},
      {"limit=2&unknown=yes", range(119, 120)},
  };
  for (const auto& c : cases) {
    // A read has no body, so nullopt fills that place to reach the query argument.
    auto page = call(list_messages, "alice", {"general"}, std::nullopt, c.query);
    ASSERT_EQ(page.status, 200u) << c.query << ": " << page.body;
    EXPECT_EQ(sequences(page.json), c.expected) << c.query;
  }
  // A number out of range is clamped, but text that is no number is refused.
  EXPECT_EQ(call(list_messages, "alice", {"general"}, std::nullopt, "limit=abc").status, 400u);
  EXPECT_EQ(call(list_messages, "alice", {"hidden"}).error(), "Missing permission");
  EXPECT_EQ(call(list_messages, "alice", {"dm"}).json, json::array());
}

// Damages both times of the first message and gives details to the second, so one page shows the
// fallback and the normal case side by side.
TEST_F(MessagesTest, HistoryRecordsCarryTheirDetailsAndUnreadableTimesFallBack) {
  const std::string first = insert_message("general", "alice", 1);
  const std::string second = insert_message("general", "bob", 2);
  exec("UPDATE messages SET created_at = 'not a time', edited_at = 'nor this' WHERE id = '" + first + "';"
       "INSERT INTO reactions (id, message_id, channel_id, user_id, emoji, created_at) VALUES "
       "('r1', '" + second + "', 'general', 'bob', 'x', '2024-01-01T00:00:01+00:00'),"
       "('r2', '" + second + "', 'general', 'alice', 'y', '2024-01-01T00:00:02+00:00'),"
       "('r3', '" + second + "', 'general', 'alice', 'x', '2024-01-01T00:00:03+00:00');"
       "INSERT INTO pinned_messages (channel_id, message_id, pinned_by, pinned_at) VALUES "
       "('general', '" + second + "', 'mod', '2024-02-03T04:05:06+00:00');");

  auto page = call(list_messages, "alice", {"general"});
  ASSERT_EQ(page.status, 200u);
  const auto& old = page.json.at(0).as_object();
  // A record needs a creation time, so an unreadable one becomes the epoch. An edit time may be
  // absent, so an unreadable one becomes null and the message reads as never edited. In neither
  // case does the page fail.
  EXPECT_EQ(old.at("created_at"), "1970-01-01T00:00:00Z");
  EXPECT_TRUE(old.at("edited_at").is_null());
  const auto& newer = page.json.at(1).as_object();
  EXPECT_EQ(newer.at("pinned_by"), "mod");
  EXPECT_EQ(newer.at("pinned_at"), "2024-02-03T04:05:06Z");
  // Reactions are grouped by emoji in the order each emoji first appeared, and users in the order
  // they reacted. Here x comes first with bob at second 1 and alice at second 3, then y from
  // second 2.
  EXPECT_EQ(newer.at("reactions"), json::parse(R"([{"emoji":"x","count":2,"users":["bob","alice"]},
                                                   {"emoji":"y","count":1,"users":["alice"]}])"));
}

// The details of a page are read for all its messages at once and handed back to each: every message
// gets exactly its own, the others none, reactions keep their creation order (ties in stored order)
// even when they interleave with another message's, and a pin counts only in its own channel.
TEST_F(MessagesTest, HistoryDetailsReachTheirOwnMessagesWithinAMixedPage) {
  std::vector<std::string> ids;
  for (int sequence = 1; sequence <= 6; ++sequence) ids.push_back(insert_message("general", "alice", sequence));
  // Makes one value tuple for the insert below. The seconds are appended after a fixed 0, so the
  // argument must be a single digit for the time to stay valid.
  auto reaction = [&](const std::string& id, const std::string& message, const std::string& user,
                      const std::string& emoji, int second) {
    return "('" + id + "', '" + message + "', 'general', '" + user + "', '" + emoji + "', '2024-01-01T00:00:0" +
           std::to_string(second) + "+00:00')";
  };
  // The values follow the column list of the attachments insert below: size 10, width 2, height 3,
  // and a final 0 for encrypted.
  auto attachment = [&](const std::string& id, const std::string& message, const std::string& name) {
    return "('" + id + "', '" + message + "', 'general', 'alice', '" + name +
           "', 'image/png', 10, 2, 3, '2024-01-01T00:00:00+00:00', 0)";
  };
  // Reactions of the third and fifth message alternate in the insert. For the third, rc and re tie
  // at second 2 and keep their stored order, alice before bob, while ra is inserted first but
  // comes last at second 5. The pin filed under 'elsewhere' names the second message, which must
  // still show as unpinned in general.
  exec("INSERT INTO reactions (id, message_id, channel_id, user_id, emoji, created_at) VALUES " +
       reaction("ra", ids[2], "bob", "y", 5) + "," + reaction("rb", ids[4], "alice", "x", 1) + "," +
       reaction("rc", ids[2], "alice", "x", 2) + "," + reaction("rd", ids[4], "bob", "x", 3) + "," +
       reaction("re", ids[2], "bob", "x", 2) + ";"
       "INSERT INTO attachments (id, message_id, channel_id, uploader_id, filename, content_type, size, width, "
       "height, created_at, encrypted) VALUES " +
       attachment("a1", ids[0], "one.png") + "," + attachment("a2", ids[4], "two.png") + "," +
       attachment("a3", ids[0], "three.png") + ";"
       "INSERT INTO pinned_messages (channel_id, message_id, pinned_by, pinned_at) VALUES "
       "('general', '" + ids[3] + "', 'mod', '2024-02-03T04:05:06+00:00'), "
       "('elsewhere', '" + ids[1] + "', 'mod', '2024-02-03T04:05:06+00:00');"
       "INSERT INTO polls (message_id, channel_id, question, options, created_at) VALUES "
       "('" + ids[5] + "', 'general', 'Which?', '[{\"id\":\"o1\",\"text\":\"One\"}]', "
       "'2024-01-01T00:00:00+00:00');");

  auto page = call(list_messages, "alice", {"general"});
  ASSERT_EQ(page.status, 200u) << page.body;
  ASSERT_EQ(page.json.as_array().size(), 6u);
  auto names = [](const json::value& message) {
    std::vector<std::string> out;
    for (const auto& a : message.at("attachments").as_array()) out.emplace_back(a.at("filename").as_string());
    std::ranges::sort(out);  // the lookup keeps no order among one message's attachments
    return out;
  };
  struct Expected {
    std::vector<std::string> attachments;
    const char* reactions;
    bool pinned;
    bool poll;
  };
  // Row i describes ids[i]. The empty rows matter as much as the filled ones, as they catch
  // details handed to a neighbouring message.
  const std::vector<Expected> expected = {
      {{"one.png", "three.png"}, "[]", false, false},
      {{}, "[]", false, false},
      {{}, R"([{"emoji":"x","count":2,"users":["alice","bob"]},{"emoji":"y","count":1,"users":["bob"]}])", false,
       false},
      {{}, "[]", true, false},
      {{"two.png"}, R"([{"emoji":"x","count":2,"users":["alice","bob"]}])", false, false},
      {{}, "[]", false, true},
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& message = page.json.at(i);
    EXPECT_EQ(message.at("id").as_string(), ids[i]);
    EXPECT_EQ(names(message), expected[i].attachments) << i;
    EXPECT_EQ(message.at("reactions"), json::parse(expected[i].reactions)) << i;
    EXPECT_EQ(message.at("pinned_by").is_null(), !expected[i].pinned) << i;
    // Tests for the presence of the key, since a message without a poll leaves it out instead of
    // setting it to null.
    EXPECT_EQ(message.as_object().contains("poll"), expected[i].poll) << i;
  }
  EXPECT_EQ(page.json.at(5).at("poll").at("question"), "Which?");
}

// The history page reads authors and replied-to messages by batch, the pin list by the joined row
// query: both must give every record the same author and preview. Authors interleave on the page,
// replies point forwards, backwards and into another channel.
TEST_F(MessagesTest, HistoryAuthorsAndRepliesMatchTheJoinedRowsOfThePinList) {
  const std::string other = insert_message("dm", "bob", 1, "in another channel");
  std::vector<std::string> ids;
  for (const auto& [author, sequence] : {std::pair{"alice", 1}, {"bob", 2}, {"alice", 3}, {"bob", 4}, {"mod", 5}}) {
    ids.push_back(insert_message("general", author, sequence, std::string(author) + " " + std::to_string(sequence)));
  }
  // In page positions from 0: message 2 replies to 1 and 3 to 0, both backwards, 1 replies to 3,
  // forwards, and 4 replies into the conversation. Message 0 has no reply and covers the null
  // case. The references are written to the table because a send can neither name a later message
  // nor, over HTTP, one of another channel.
  const std::pair<std::string, std::string> replies[] = {{ids[2], ids[1]}, {ids[3], ids[0]}, {ids[4], other},
                                                         {ids[1], ids[3]}};
  for (const auto& [reply, target] : replies) {
    ASSERT_TRUE(pool().execute("UPDATE messages SET reply_to_id = ? WHERE id = ?", target, reply));
  }
  for (const auto& id : ids) {
    ASSERT_TRUE(pool().execute("INSERT INTO pinned_messages (channel_id, message_id, pinned_by, pinned_at) "
                               "VALUES ('general', ?, 'mod', '2024-02-03T04:05:06+00:00')",
                               id));
  }

  auto page = call(list_messages, "alice", {"general"});
  auto pins = call(list_pinned, "alice", {"general"});
  ASSERT_EQ(page.status, 200u) << page.body;
  ASSERT_EQ(pins.status, 200u) << pins.body;
  ASSERT_EQ(page.json.as_array().size(), ids.size());
  ASSERT_EQ(pins.json.as_array().size(), ids.size());
  for (const auto& record : page.json.as_array()) {
    // The pins all share one pinned_at, so their order in the list is not settled by time. Records
    // are therefore paired by id and not by position.
    const auto pinned = std::ranges::find_if(pins.json.as_array(), [&](const json::value& pin) {
      return pin.at("id") == record.at("id");
    });
    ASSERT_NE(pinned, pins.json.as_array().end()) << record;
    for (const char* field : {"author_id", "author_name", "author_avatar", "reply_to_id", "reply_preview"}) {
      EXPECT_EQ(record.at(field), pinned->at(field)) << field << " of " << record.at("id");
    }
  }
  // The loop only shows that the two lists agree. These fixed values make sure they do not agree
  // on something wrong, such as null previews in both.
  EXPECT_EQ(page.json.at(0).at("author_avatar"), "data:image/png;base64,AA==");
  EXPECT_EQ(page.json.at(2).at("reply_preview").at("author_name"), "Bob");
  EXPECT_EQ(page.json.at(2).at("reply_preview").at("content"), "bob 2");
  EXPECT_EQ(page.json.at(4).at("reply_preview").at("content"), "in another channel");
  EXPECT_TRUE(page.json.at(0).at("reply_preview").is_null());
}

// The page searches each detail table only for the messages whose record (messages.details) names
// it. Through the routes that add and take away details, the record stays what the tables hold, and
// the page stays byte for byte the one a search of every table for every message gives.
TEST_F(MessagesTest, HistoryDetailsRecordFollowsEveryChangeAndKeepsThePageTheSame) {
  std::vector<std::string> ids;
  for (int sequence = 1; sequence <= 5; ++sequence) ids.push_back(insert_message("general", "alice", sequence));
  // A scratch table for the real details values while the helper below overwrites them.
  exec("CREATE TABLE kept_details (id TEXT PRIMARY KEY, details INTEGER NOT NULL)");
  // Gives the page as it looks when no table is skipped. The value 15 is 1 + 2 + 4 + 8, all four
  // detail kinds, so every message claims every kind. The scratch table is emptied first because
  // this runs after each step, and the real values are put back so that the next step starts from
  // the true record.
  auto page_searching_everything = [&] {
    exec("DELETE FROM kept_details; INSERT INTO kept_details SELECT id, details FROM messages;"
         "UPDATE messages SET details = 15;");
    auto page = call(list_messages, "alice", {"general"});
    exec("UPDATE messages SET details = (SELECT k.details FROM kept_details k WHERE k.id = messages.id);");
    return page;
  };
  auto react = [&](const char* user, std::size_t message, const char* emoji) {
    // Captures by value because the returned function runs long after react has returned, when its
    // parameters no longer exist. A second toggle with the same user and emoji takes the reaction
    // away.
    return [=, this] { return call(reactions::toggle_reaction, user, {"general", ids[message], emoji}).status; };
  };
  struct Step {
    const char* what;
    std::function<unsigned()> run;
    unsigned status;
  };
  // The steps build on each other and must run in this order. When bob takes back his x, alice's
  // is still there, so the first message keeps its reaction bit; the second message loses it with
  // its last reaction. The poll makes a sixth message of its own.
  const std::vector<Step> steps = {
      {"a reaction", react("bob", 0, "x"), 200},
      {"a second user's", react("alice", 0, "x"), 200},
      {"the first taken back", react("bob", 0, "x"), 200},
      {"a reaction on another message", react("bob", 1, "y"), 200},
      {"taken back, the message's last", react("bob", 1, "y"), 200},
      {"a pin", [&] { return call(pin_message, "mod", {"general", ids[2]}).status; }, 204},
      {"another pin", [&] { return call(pin_message, "mod", {"general", ids[3]}).status; }, 204},
      {"a pin removed", [&] { return call(unpin_message, "mod", {"general", ids[3]}).status; }, 204},
      {"a poll",
       [&] {
         return call(polls::create_poll, "alice", {"general"},
                     std::string(R"({"question":"Q?","options":["a","b"],"content":"","nonce":""})"))
             .status;
       },
       201},
      {"an attachment",
       [&] {
         // Written straight into the table and not through a route, yet the message's record has
         // to follow this change as well.
         exec("INSERT INTO attachments (id, message_id, channel_id, uploader_id, filename, content_type, size, "
              "created_at) VALUES ('a1', '" + ids[4] + "', 'general', 'alice', 'a.png', 'image/png', 1, "
              "'2024-01-01T00:00:00+00:00')");
         // There is no response here, so the number only has to match the status listed for this
         // step.
         return 204u;
       },
       204},
      {"a message with details deleted", [&] { return call(delete_message, "alice", {"general", ids[0]}).status; },
       204},
  };
  for (const Step& step : steps) {
    ASSERT_EQ(step.run(), step.status) << step.what;
    // Counts messages whose record differs from what the tables hold. Each EXISTS gives 0 or 1 and
    // is weighted 1 for attachments, 2 for reactions, 4 for pins and 8 for polls; a message with
    // an attachment and a pin must therefore hold 5.
    EXPECT_EQ(count("SELECT COUNT(*) FROM messages m WHERE m.details <> "
                    "(EXISTS (SELECT 1 FROM attachments a WHERE a.message_id = m.id)) "
                    "| (EXISTS (SELECT 1 FROM reactions r WHERE r.message_id = m.id)) * 2 "
                    "| (EXISTS (SELECT 1 FROM pinned_messages p WHERE p.message_id = m.id)) * 4 "
                    "| (EXISTS (SELECT 1 FROM polls o WHERE o.message_id = m.id)) * 8"),
              0)
        << step.what;
    const auto page = call(list_messages, "alice", {"general"});
    ASSERT_EQ(page.status, 200u) << step.what;
    EXPECT_EQ(page.body, page_searching_everything().body) << step.what;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE details <> 0"), 3);  // the pin, the poll, the attachment
}

// The message has no reactions, yet the missing table must fail the request. An answer with an
// empty list could not be told from a message nobody reacted to.
TEST_F(MessagesTest, AFailedDetailLookupFailsTheHistoryInsteadOfDroppingDetails) {
  insert_message("general", "alice", 1);
  exec("DROP TABLE reactions;");
  auto page = call(list_messages, "alice", {"general"});
  EXPECT_EQ(page.status, 500u);
  EXPECT_EQ(page.error(), "Database error");
}

// The checks run in a fixed order, visible in the texts. In "nomods" the override denies the mods
// role, so mod gets the plain "Missing permission"; alice can see "general" and is told that
// MANAGE_MESSAGES is missing. Conversations refuse pins outright, with separate wording for pin
// and unpin.
TEST_F(MessagesTest, PinningNeedsViewThenManageMessagesInAServerChannel) {
  const std::string id = insert_message("general", "alice", 1);
  seed::channel(pool(), "nomods", "s");
  exec("INSERT INTO channel_overrides (channel_id, role_id, allow, deny) VALUES ('nomods', 'mods', 0, 1);");
  const std::string unseen = insert_message("nomods", "alice", 1);
  const std::string in_dm = insert_message("dm", "alice", 1);

  EXPECT_EQ(call(pin_message, "alice", {"general", id}).error(), "Missing MANAGE_MESSAGES permission");
  EXPECT_EQ(call(unpin_message, "alice", {"general", id}).error(), "Missing MANAGE_MESSAGES permission");
  EXPECT_EQ(call(pin_message, "mod", {"nomods", unseen}).error(), "Missing permission");
  EXPECT_EQ(call(unpin_message, "mod", {"nomods", unseen}).error(), "Missing permission");
  EXPECT_EQ(call(pin_message, "alice", {"dm", in_dm}).error(), "Cannot pin messages in DMs");
  EXPECT_EQ(call(unpin_message, "alice", {"dm", in_dm}).error(), "Cannot unpin messages in DMs");
  // Mod has every right needed in "general", so this refusal comes from the message belonging to
  // another channel.
  EXPECT_EQ(call(pin_message, "mod", {"general", in_dm}).error(), "Message not found");
  EXPECT_EQ(count("SELECT COUNT(*) FROM pinned_messages"), 0);
}

// Pinning twice succeeds both times but announces only the first. Unpinning is different: the
// second call finds nothing to remove, and still answers 204 and sends its frame.
TEST_F(MessagesTest, ARepeatedPinKeepsTheFirstPinnerAndAnnouncesNothing) {
  const std::string id = insert_message("general", "alice", 1);
  auto bob = listen("bob", {"general"});
  EXPECT_EQ(call(pin_message, "mod", {"general", id}).status, 204u);
  EXPECT_EQ(call(pin_message, "owner", {"general", id}).status, 204u);
  // Reading the frames also empties the listener, which is why the check at the end sees just the
  // two unpin frames.
  auto frames = bob->frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].at("data").at("pinned_by"), "mod");
  EXPECT_EQ(call(list_pinned, "bob", {"general"}).json.at(0).at("pinned_by"), "mod");

  EXPECT_EQ(call(unpin_message, "owner", {"general", id}).status, 204u);
  EXPECT_EQ(call(unpin_message, "owner", {"general", id}).status, 204u);
  EXPECT_EQ(bob->types(), (std::vector<std::string>{"message_unpinned", "message_unpinned"}));
}

// The older message a was pinned later, in May, and b in April. Expecting a first shows that the
// pin time decides the order and not the sequence. The reaction and the poll both sit on a, so
// their absence from the list is not for lack of data.
TEST_F(MessagesTest, ThePinListShowsTheNewestPinFirstWithAttachmentsButNoReactionsOrPoll) {
  const std::string a = insert_message("general", "alice", 1);
  const std::string b = insert_message("general", "bob", 2);
  exec("INSERT INTO pinned_messages (channel_id, message_id, pinned_by, pinned_at) VALUES "
       "('general', '" + a + "', 'mod', '2024-05-01T00:00:00+00:00'),"
       "('general', '" + b + "', 'owner', '2024-04-01T00:00:00+00:00');"
       "INSERT INTO reactions (id, message_id, channel_id, user_id, emoji, created_at) VALUES "
       "('r', '" + a + "', 'general', 'bob', 'x', '2024-01-01T00:00:00+00:00');"
       "INSERT INTO polls (message_id, channel_id, question, options, created_at) VALUES "
       "('" + a + "', 'general', 'Q?', '[]', '2024-01-01T00:00:00+00:00');"
       "INSERT INTO attachments (id, message_id, channel_id, uploader_id, filename, content_type, size, width, "
       "height, created_at, encrypted) VALUES ('att', '" + b + "', 'general', 'bob', 'p.png', 'image/png', 10, "
       "4, 3, '2024-01-01T00:00:00+00:00', 1);");

  auto pins = call(list_pinned, "alice", {"general"});
  ASSERT_EQ(pins.status, 200u) << pins.body;
  ASSERT_EQ(pins.json.as_array().size(), 2u);
  EXPECT_EQ(text(pins.json.at(0).at("id")), a);
  EXPECT_TRUE(pins.json.at(0).at("reactions").as_array().empty());
  EXPECT_FALSE(pins.json.at(0).as_object().contains("poll"));
  EXPECT_EQ(pins.json.at(1).at("pinned_at"), "2024-04-01T00:00:00Z");
  EXPECT_EQ(pins.json.at(1).at("attachments"),
            json::parse(R"([{"id":"att","filename":"p.png","content_type":"image/png","size":10,"width":4,
                             "height":3,"encrypted":true}])"));
  EXPECT_EQ(call(list_pinned, "alice", {"hidden"}).error(), "Missing permission");
}

// ---- the same changes as gateway frames ----

TEST_F(MessagesTest, FramesChangeMessagesAndReportFailuresToTheSender) {
  // Two listeners are needed to tell an announcement, which reaches both, from a failure, which
  // must reach only the one who caused it. These handlers return nothing that is checked, so
  // frames and stored rows are the only evidence.
  auto alice = listen("alice", {"general"});
  auto bob = listen("bob", {"general"});

  gateway::handle_send_message(state(), "alice", "general", std::string(12001, 'a'), "", std::nullopt);
  gateway::handle_send_message(state(), "mute", "general", "x", "", std::nullopt);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 0);

  const std::string elsewhere = insert_message("dm", "bob", 1);
  // A target outside the channel does not stop a frame as it stops an HTTP send. The reference is
  // kept, but the preview stays null, so the text of the other channel is not sent out.
  gateway::handle_send_message(state(), "alice", "general", "hi", "n", elsewhere);
  auto sent = bob->frames();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(text(sent[0].at("data").at("reply_to_id")), elsewhere);
  EXPECT_TRUE(sent[0].at("data").at("reply_preview").is_null());
  const std::string id(sent[0].at("data").at("id").as_string());

  auto own = alice->frames();
  // Alice holds her own length error and then the new message. The refusal of the user "mute" is
  // missing here, as failures are not broadcast to the channel.
  ASSERT_EQ(own.size(), 2u);
  EXPECT_EQ(own[0].at("data").at("message"), "Message content exceeds 12000 bytes");
  EXPECT_EQ(own[1].at("type"), "new_message");

  // An edit or delete frame names no channel, just the message. Of these three calls, the first
  // and last are refused and reported to bob alone, while alice's own edit goes to both; hence one
  // frame for her and three for him.
  gateway::handle_edit_message(state(), "bob", id, "x", "");
  gateway::handle_edit_message(state(), "alice", id, "edited", "");
  gateway::handle_delete_message(state(), "bob", id);
  EXPECT_EQ(alice->types(), (std::vector<std::string>{"message_edited"}));
  auto for_bob = bob->frames();
  ASSERT_EQ(for_bob.size(), 3u);
  EXPECT_EQ(for_bob[0].at("data").at("message"), "You can only edit your own messages");
  EXPECT_EQ(for_bob[1].at("type"), "message_edited");
  EXPECT_EQ(for_bob[2].at("data").at("message"), "You can only delete your own messages");

  gateway::handle_delete_message(state(), "mod", id);
  EXPECT_EQ(bob->types(), std::vector<std::string>{"message_deleted"});
  gateway::handle_edit_message(state(), "alice", id, "gone", "");
  auto late = alice->frames();
  ASSERT_EQ(late.size(), 2u);
  // The first of the two frames is the deletion by mod, so the failed edit is reported in the
  // second.
  EXPECT_EQ(late[1].at("data").at("message"), "Message not found");
}

// Twenty threads send ten messages each, 200 in all. The owner watches without sending, so this
// listener holds announcements and no failure frames, which would have no sequence to read.
TEST_F(MessagesTest, ConcurrentSendersOverHttpAndFramesGetEverySequenceOnce) {
  auto watcher = listen("owner", {"general"});
  constexpr int senders = 20;
  constexpr int per_sender = 10;
  std::vector<std::thread> threads;
  for (int s = 0; s < senders; ++s) {
    // The thread gets its own copy of s, since the loop goes on changing it while the thread runs.
    threads.emplace_back([this, s] {
      const std::string user = s % 2 == 0 ? "alice" : "bob";
      for (int i = 0; i < per_sender; ++i) {
        // Switches between the two ways in on every turn and starts odd senders on the other one,
        // so each thread sends five of each kind and HTTP requests and frames compete for numbers
        // in the same channel.
        if ((s + i) % 2 == 0) {
          auto sent = call(send_message, user, {"general"}, send_body("http"));
          EXPECT_EQ(sent.status, 201u) << sent.body;
        } else {
          gateway::handle_send_message(state(), user, "general", "frame", "", std::nullopt);
        }
      }
    });
  }
  // All senders must be done before the rows and frames are read, or the counts would depend on
  // timing.
  for (auto& thread : threads) thread.join();

  auto stored = pool().query_all<std::int64_t>("SELECT sequence FROM messages WHERE channel_id = 'general' "
                                               "ORDER BY sequence");
  ASSERT_TRUE(stored);
  std::vector<std::int64_t> expected(senders * per_sender);
  // The stored numbers must be exactly 1 to 200. A number given twice or skipped would make the
  // vectors differ.
  for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = static_cast<std::int64_t>(i) + 1;
  EXPECT_EQ(*stored, expected);

  // Collected in a set because announcements may arrive in another order than their numbers. With
  // 200 different values, every stored message was announced.
  std::set<std::int64_t> announced;
  for (const auto& frame : watcher->frames()) announced.insert(frame.at("data").at("sequence").as_int64());
  EXPECT_EQ(announced.size(), expected.size());
}

}  // namespace
}  // namespace tovik::routes::testing
