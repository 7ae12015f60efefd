/*
 * Compares the JSON text that to_json writes for a WsServerMessage with expected strings,
 * character for character. catalogue() pairs each message with its full text, and the first test
 * walks that table in variant order. Nested records such as roles and channels go through to_json
 * on both sides, so the table pins the type and data envelope and the keys around a record, not
 * the record's own layout. The later tests build their own messages for copying, the optional
 * ice_servers and escaping.
 */
#include <gtest/gtest.h>

#include <set>

#include "fixtures.hpp"
#include "shared/model/ws_server.hpp"

namespace tovik::json {
namespace {

using namespace test;
namespace ws = model::ws_server;

// The expected rows pass this event through to_json too, so its values can change without editing
// a string in the table. It only has to be equal on each call.
model::ScheduledEvent sample_event() {
  return {"e1",      "s1",         "u1",         "Party",     std::nullopt, "external", std::nullopt, "Park",
          new_year(), new_year(1h), "scheduled", std::nullopt, new_year(), 0,            false};
}
model::Role sample_role() { return {"r1", "s1", "Mods", std::nullopt, 8, 1, false, false, new_year()}; }
// Goes straight in as the data value of server_updated, unlike the role, event and member samples,
// which sit under their own key beside a server_id.
model::Server sample_server() {
  return {"s1", "Camp", "u1", std::nullopt, std::nullopt, new_year(), "c1", "5", std::nullopt, true};
}
model::ServerMember sample_member() {
  return {"u1", "ann", "Ann", std::nullopt, std::nullopt, std::nullopt, new_year(), {}};
}

// One row of the table. The texts are compared whole, so key order, spacing and punctuation in
// json count as much as the values.
struct FrameCase {
  model::WsServerMessage message;
  std::string json;
};

// One sample of every alternative, in catalogue order. Named-field values repeat their key so that a
// value written under the wrong key shows.
std::vector<FrameCase> catalogue() {
  // The row number is the variant index the test expects, so a new alternative needs its row at
  // the same position as in the variant. The data value takes three shapes: an object of named
  // fields, a record written directly, as for new_message, and a bare array, as for presence_bulk,
  // whose empty vector gives []. Empty optionals differ by field: status_text and avatar become
  // null, while ice_servers in voice_token and dm_call_accepted drops its key. The -7 values cover
  // the minus sign, and new_year(120ms) must come out as 2024-01-01T00:00:00.120Z.
  return {
      {ws::NewMessage{plain_message()},
       std::string(R"({"type":"new_message","data":)") + to_json(plain_message()) + "}"},
      {ws::MessageEdited{"message_id", "channel_id", "content", "nonce", new_year(120ms)},
       std::string(R"({"type":"message_edited","data":{"message_id":"message_id","channel_id":"channel_id","content":"content","nonce":"nonce","edited_at":"2024-01-01T00:00:00.120Z"}})")},
      {ws::MessageDeleted{"message_id", "channel_id"},
       std::string(R"({"type":"message_deleted","data":{"message_id":"message_id","channel_id":"channel_id"}})")},
      {ws::ChannelDeleted{"server_id", "channel_id"},
       std::string(R"({"type":"channel_deleted","data":{"server_id":"server_id","channel_id":"channel_id"}})")},
      {ws::ServerChannelsSync{"server_id", std::vector<model::Channel>{sample_channel()}, std::vector<model::Category>{}},
       std::string(R"({"type":"server_channels_sync","data":{"server_id":"server_id","channels":)") + to_json(std::vector<model::Channel>{sample_channel()}) + std::string(R"(,"categories":)") + to_json(std::vector<model::Category>{}) + std::string(R"(}})")},
      {ws::CategoryDeleted{"server_id", "category_id"},
       std::string(R"({"type":"category_deleted","data":{"server_id":"server_id","category_id":"category_id"}})")},
      {ws::UserTyping{"channel_id", "user_id", "username"},
       std::string(R"({"type":"user_typing","data":{"channel_id":"channel_id","user_id":"user_id","username":"username"}})")},
      {ws::PresenceUpdate{model::UserPresence{"u1", model::PresenceStatus::away}},
       std::string(R"({"type":"presence_update","data":)") + to_json(model::UserPresence{"u1", model::PresenceStatus::away}) + "}"},
      {ws::PresenceBulk{std::vector<model::UserPresence>{}},
       R"({"type":"presence_bulk","data":[]})"},
      {ws::UserStatusChanged{"user_id", std::nullopt},
       std::string(R"({"type":"user_status_changed","data":{"user_id":"user_id","status_text":null}})")},
      {ws::Error{"message"},
       std::string(R"({"type":"error","data":{"message":"message"}})")},
      {ws::Subscribed{"channel_id"},
       std::string(R"({"type":"subscribed","data":{"channel_id":"channel_id"}})")},
      {ws::FriendRequest{sample_summary()},
       std::string(R"({"type":"friend_request","data":{"from_user":)") + to_json(sample_summary()) + std::string(R"(}})")},
      {ws::FriendAccepted{sample_summary()},
       std::string(R"({"type":"friend_accepted","data":{"user":)") + to_json(sample_summary()) + std::string(R"(}})")},
      {ws::ReactionAdded{"message_id", "channel_id", "user_id", "emoji"},
       std::string(R"({"type":"reaction_added","data":{"message_id":"message_id","channel_id":"channel_id","user_id":"user_id","emoji":"emoji"}})")},
      {ws::ReactionRemoved{"message_id", "channel_id", "user_id", "emoji"},
       std::string(R"({"type":"reaction_removed","data":{"message_id":"message_id","channel_id":"channel_id","user_id":"user_id","emoji":"emoji"}})")},
      {ws::PollVoteUpdated{"message_id", "channel_id", sample_poll()},
       std::string(R"({"type":"poll_vote_updated","data":{"message_id":"message_id","channel_id":"channel_id","poll":)") + to_json(sample_poll()) + std::string(R"(}})")},
      {ws::ScheduledEventCreated{"server_id", sample_event()},
       std::string(R"({"type":"scheduled_event_created","data":{"server_id":"server_id","event":)") + to_json(sample_event()) + std::string(R"(}})")},
      {ws::ScheduledEventUpdated{"server_id", sample_event()},
       std::string(R"({"type":"scheduled_event_updated","data":{"server_id":"server_id","event":)") + to_json(sample_event()) + std::string(R"(}})")},
      {ws::ScheduledEventDeleted{"server_id", "event_id"},
       std::string(R"({"type":"scheduled_event_deleted","data":{"server_id":"server_id","event_id":"event_id"}})")},
      {ws::ScheduledEventRsvp{"event_id", "user_id", true, -7},
       std::string(R"({"type":"scheduled_event_rsvp","data":{"event_id":"event_id","user_id":"user_id","interested":true,"interested_count":-7}})")},
      {ws::ScheduledEventReminder{"event_id", "name", new_year(120ms)},
       std::string(R"({"type":"scheduled_event_reminder","data":{"event_id":"event_id","name":"name","starts_at":"2024-01-01T00:00:00.120Z"}})")},
      {ws::ScheduledEventLive{"event_id", "name"},
       std::string(R"({"type":"scheduled_event_live","data":{"event_id":"event_id","name":"name"}})")},
      {ws::VoiceStateUpdate{model::VoiceState{"u1", "c1", "s1", false, true, "ann", "Ann", std::nullopt, "2024-01-01T00:00:00+00:00"}},
       std::string(R"({"type":"voice_state_update","data":)") + to_json(model::VoiceState{"u1", "c1", "s1", false, true, "ann", "Ann", std::nullopt, "2024-01-01T00:00:00+00:00"}) + "}"},
      {ws::VoiceStateRemove{"user_id", "channel_id"},
       std::string(R"({"type":"voice_state_remove","data":{"user_id":"user_id","channel_id":"channel_id"}})")},
      {ws::VoiceStatesBulk{std::vector<model::VoiceState>{}},
       R"({"type":"voice_states_bulk","data":[]})"},
      {ws::StreamPresenceUpdate{model::StreamPresence{"u1", "s1", "c1", "2024-01-01T00:00:00+00:00", std::nullopt, std::nullopt, std::nullopt}},
       std::string(R"({"type":"stream_presence_update","data":)") + to_json(model::StreamPresence{"u1", "s1", "c1", "2024-01-01T00:00:00+00:00", std::nullopt, std::nullopt, std::nullopt}) + "}"},
      {ws::StreamPresenceRemove{"user_id", "channel_id"},
       std::string(R"({"type":"stream_presence_remove","data":{"user_id":"user_id","channel_id":"channel_id"}})")},
      {ws::StreamPresenceBulk{std::vector<model::StreamPresence>{}},
       R"({"type":"stream_presence_bulk","data":[]})"},
      {ws::ActivityUpdate{model::UserActivity{"u1", "Song", "now", std::nullopt, std::nullopt, model::ActivityKind::listening, "Band"}},
       std::string(R"({"type":"activity_update","data":)") + to_json(model::UserActivity{"u1", "Song", "now", std::nullopt, std::nullopt, model::ActivityKind::listening, "Band"}) + "}"},
      {ws::ActivityClear{"user_id"},
       std::string(R"({"type":"activity_clear","data":{"user_id":"user_id"}})")},
      {ws::ActivityBulk{std::vector<model::UserActivity>{}},
       R"({"type":"activity_bulk","data":[]})"},
      {ws::SoundboardPlay{"user_id", "sound_id", "channel_id"},
       std::string(R"({"type":"soundboard_play","data":{"user_id":"user_id","sound_id":"sound_id","channel_id":"channel_id"}})")},
      {ws::SoundboardUpdated{"server_id"},
       std::string(R"({"type":"soundboard_updated","data":{"server_id":"server_id"}})")},
      {ws::VoiceToken{"token", "url", "e2ee_key", std::nullopt},
       std::string(R"({"type":"voice_token","data":{"token":"token","url":"url","e2ee_key":"e2ee_key"}})")},
      {ws::VoiceForceMove{"server_id", "channel_id"},
       std::string(R"({"type":"voice_force_move","data":{"server_id":"server_id","channel_id":"channel_id"}})")},
      {ws::VoiceForceDisconnect{"server_id"},
       std::string(R"({"type":"voice_force_disconnect","data":{"server_id":"server_id"}})")},
      {ws::DmCallIncoming{"dm_channel_id", sample_summary()},
       std::string(R"({"type":"dm_call_incoming","data":{"dm_channel_id":"dm_channel_id","caller":)") + to_json(sample_summary()) + std::string(R"(}})")},
      {ws::DmCallStarted{"dm_channel_id"},
       std::string(R"({"type":"dm_call_started","data":{"dm_channel_id":"dm_channel_id"}})")},
      {ws::DmCallFailed{"dm_channel_id", "code", "message"},
       std::string(R"({"type":"dm_call_failed","data":{"dm_channel_id":"dm_channel_id","code":"code","message":"message"}})")},
      {ws::DmCallAccepted{"dm_channel_id", "token", "url", "e2ee_key", std::nullopt},
       std::string(R"({"type":"dm_call_accepted","data":{"dm_channel_id":"dm_channel_id","token":"token","url":"url","e2ee_key":"e2ee_key"}})")},
      {ws::DmCallRejected{"dm_channel_id"},
       std::string(R"({"type":"dm_call_rejected","data":{"dm_channel_id":"dm_channel_id"}})")},
      {ws::DmCallEnded{"dm_channel_id"},
       std::string(R"({"type":"dm_call_ended","data":{"dm_channel_id":"dm_channel_id"}})")},
      {ws::Pong{"ts"},
       std::string(R"({"type":"pong","data":{"ts":"ts"}})")},
      {ws::MessagePinned{"channel_id", "message_id", "pinned_by"},
       std::string(R"({"type":"message_pinned","data":{"channel_id":"channel_id","message_id":"message_id","pinned_by":"pinned_by"}})")},
      {ws::MessageUnpinned{"channel_id", "message_id"},
       std::string(R"({"type":"message_unpinned","data":{"channel_id":"channel_id","message_id":"message_id"}})")},
      {ws::RoleCreated{"server_id", sample_role()},
       std::string(R"({"type":"role_created","data":{"server_id":"server_id","role":)") + to_json(sample_role()) + std::string(R"(}})")},
      {ws::RoleUpdated{"server_id", sample_role()},
       std::string(R"({"type":"role_updated","data":{"server_id":"server_id","role":)") + to_json(sample_role()) + std::string(R"(}})")},
      {ws::RoleDeleted{"server_id", "role_id"},
       std::string(R"({"type":"role_deleted","data":{"server_id":"server_id","role_id":"role_id"}})")},
      {ws::MemberRoleChanged{"server_id", "user_id", {"r1", "r2"}},
       std::string(R"({"type":"member_role_changed","data":{"server_id":"server_id","user_id":"user_id","role_ids":["r1","r2"]}})")},
      {ws::MemberJoined{"server_id", sample_member()},
       std::string(R"({"type":"member_joined","data":{"server_id":"server_id","member":)") + to_json(sample_member()) + std::string(R"(}})")},
      {ws::BadgeGranted{"badge_id", -7},
       std::string(R"({"type":"badge_granted","data":{"badge_id":"badge_id","tier":-7}})")},
      {ws::MemberKicked{"server_id", "user_id"},
       std::string(R"({"type":"member_kicked","data":{"server_id":"server_id","user_id":"user_id"}})")},
      {ws::ChannelOverrideUpdated{"channel_id", "role_id", -7, -7},
       std::string(R"({"type":"channel_override_updated","data":{"channel_id":"channel_id","role_id":"role_id","allow":-7,"deny":-7}})")},
      {ws::ChannelOverrideDeleted{"channel_id", "role_id"},
       std::string(R"({"type":"channel_override_deleted","data":{"channel_id":"channel_id","role_id":"role_id"}})")},
      {ws::DmChannelCreated{model::DmChannelResponse{"d1", sample_summary(), std::nullopt, std::nullopt, new_year(), model::DmChannelStatus::blocked, std::nullopt, std::nullopt}},
       std::string(R"({"type":"dm_channel_created","data":)") + to_json(model::DmChannelResponse{"d1", sample_summary(), std::nullopt, std::nullopt, new_year(), model::DmChannelStatus::blocked, std::nullopt, std::nullopt}) + "}"},
      {ws::DmChannelRemoved{"dm_channel_id"},
       std::string(R"({"type":"dm_channel_removed","data":{"dm_channel_id":"dm_channel_id"}})")},
      {ws::ServerUpdated{sample_server()},
       std::string(R"({"type":"server_updated","data":)") + to_json(sample_server()) + "}"},
      {ws::UserProfileChanged{"user_id", "display_name", std::nullopt, "header"},
       std::string(R"({"type":"user_profile_changed","data":{"user_id":"user_id","display_name":"display_name","avatar":null,"header":"header"}})")},
  };
}

// Checks the table's size, then each row's variant index and text, and last that the wire names
// all differ.
TEST(ServerFrames, EveryAlternativeWritesTypeThenData) {
  const auto cases = catalogue();
  // variant_size_v is fixed at compile time, so an alternative added without a row makes the sizes
  // differ. ASSERT ends the test there; going on would report the rows after the gap as misplaced.
  ASSERT_EQ(cases.size(), std::variant_size_v<model::WsServerVariant>);
  // Holds views, not copies, so the characters behind wire_name must stay alive until the size
  // check after the loop.
  std::set<std::string_view> names;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    // Row 0 must hold alternative 0, row 1 alternative 1, and so on. Together with the equal sizes
    // this proves that each alternative has exactly one row. EXPECT lets the loop continue, so
    // swapping two rows reports both.
    EXPECT_EQ(c.message.index(), i) << "catalogue order";
    EXPECT_EQ(to_json(c.message), c.json) << model::wire_name(c.message);
    names.insert(model::wire_name(c.message));
  }
  // A set keeps one entry per distinct value, so two alternatives with the same wire name would
  // leave it smaller than the table, and a reader of the type key could not tell them apart.
  EXPECT_EQ(names.size(), cases.size());
}

// rich_message fills optional parts, nested vectors and a poll, so content that a copy could lose
// is present in the text.
TEST(ServerFrames, CopiesWriteTheSameText) {
  const model::WsServerMessage original = ws::NewMessage{rich_message()};
  const model::WsServerMessage copy = original;
  EXPECT_EQ(to_json(copy), to_json(original));
  // The comparison above would also hold if both texts were wrong in the same way, so the original
  // is tied to the text of a separately built record inside its envelope.
  EXPECT_EQ(to_json(original), R"({"type":"new_message","data":)" + to_json(rich_message()) + "}");
}

// Takes the optional list through its three states: nullopt leaves the key out, an empty list
// writes [] and a filled list writes its entries. A reader can thus tell no list from an empty
// one.
TEST(ServerFrames, IceServersAreLeftOutOnlyWhenAbsent) {
  ws::VoiceToken token{"t", "wss://m", "k", std::nullopt};
  // The message is built from a copy of token, so token can be changed for the next step.
  EXPECT_EQ(to_json(model::WsServerMessage{token}),
            R"({"type":"voice_token","data":{"token":"t","url":"wss://m","e2ee_key":"k"}})");
  // emplace without arguments engages the optional with an empty vector. Assigning {} would leave
  // the optional itself empty, and the key would stay out of the text.
  token.ice_servers.emplace();
  EXPECT_EQ(to_json(model::WsServerMessage{token}),
            R"({"type":"voice_token","data":{"token":"t","url":"wss://m","e2ee_key":"k","ice_servers":[]}})");
  // The same rule holds one level down: the third value of the entry is nullopt, and no key
  // follows username. The innermost braces make a urls list with one element.
  ws::DmCallAccepted accepted{"d1", "t", "wss://m", "k",
                              std::vector<model::IceServerConfig>{{{"turn:x"}, "u", std::nullopt}}};
  EXPECT_EQ(to_json(model::WsServerMessage{accepted}),
            R"({"type":"dm_call_accepted","data":{"dm_channel_id":"d1","token":"t","url":"wss://m","e2ee_key":"k",)"
            R"("ice_servers":[{"urls":["turn:x"],"username":"u"}]}})");
}

TEST(ServerFrames, TextsAreEscapedMinimally) {
  // A hex escape takes in every hex digit that follows it. Here \xC3 is stopped by the next
  // backslash and \xA9 by the closing quote; a letter such as b placed directly after would be
  // read as part of the escape.
  const model::WsServerMessage error = ws::Error{"bad \"quote\" \\ and\nbreak, h\xC3\xA9"};
  // An ordinary literal is needed because a raw one would keep \xC3\xA9 as eight plain characters.
  // The price is double escaping: one backslash in the message is two in the JSON and four in this
  // source.
  EXPECT_EQ(to_json(error), "{\"type\":\"error\",\"data\":{\"message\":\"bad \\\"quote\\\" \\\\ and\\nbreak, h\xC3\xA9\"}}");
  const model::WsServerMessage status = ws::UserStatusChanged{"u1", "brb"};
  EXPECT_EQ(to_json(status), R"({"type":"user_status_changed","data":{"user_id":"u1","status_text":"brb"}})");
}

}  // namespace
}  // namespace tovik::json
