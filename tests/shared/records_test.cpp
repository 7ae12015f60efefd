/*
 * Pins the JSON text that to_json writes for the shared records and checks that enum words survive
 * a trip through wire_name and from_wire. Record tests fill a record, by position or from a shared
 * sample, and compare the written text with a literal, so key order, spacing and the form of
 * absent values all count. An absent optional becomes null in some fields, while in others its key
 * is left out, and the tests fix which rule applies where. Larger records splice in the text of
 * smaller ones, so the nested text has to be right before the wrapper around it can match.
 */
#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "shared/model/enums.hpp"
#include "shared/model/ice.hpp"
#include "shared/model/responses.hpp"

namespace tovik::json {
namespace {

using namespace test;

// The text of sample_summary(), checked by itself in UsersAndSocial and spliced into the DM and
// friendship expectations. It must match that sample exactly, or all of those comparisons fail
// together.
constexpr const char* kSummaryJson =
    R"({"id":"u2","username":"bob","display_name":"Bob","avatar":null,"created_at":"2024-01-01T00:00:00Z"})";

// Every wire word reads back as its value; only the exact word does.
template <class E>
void expect_words_read_back() {
  // The index is cast straight to an enumerator, so enumerators must be numbered from 0 without
  // gaps, in the order of the words table. A word added to the table is covered without touching
  // this loop, but an enumerator that has no word is not visited.
  for (std::size_t i = 0; i < model::EnumWords<E>::words.size(); ++i) {
    const auto value = static_cast<E>(i);
    // An empty result does not equal a value, so a word that is not read at all fails here just
    // like one read as the wrong enumerator. The word is printed to show which one broke.
    EXPECT_EQ(model::from_wire<E>(model::wire_name(value)), value) << model::wire_name(value);
  }
}

TEST(EnumWords, EachWordReadsBackAndOnlyTheExactWordDoes) {
  expect_words_read_back<model::PresenceStatus>();
  expect_words_read_back<model::ChannelType>();
  expect_words_read_back<model::DmChannelStatus>();
  expect_words_read_back<model::FriendshipStatus>();
  expect_words_read_back<model::ActivityKind>();
  // Near misses: a capital letter, a space before or after, and a longer word that starts with a
  // real one. They would pass if matching folded case, trimmed spaces or stopped at a prefix.
  for (std::string_view miss : {"Voice", " voice", "voice ", "", "texts"}) {
    EXPECT_FALSE(model::from_wire<model::ChannelType>(miss)) << miss;
  }
  // A word outside the table gives no value, not some default status.
  EXPECT_FALSE(model::from_wire<model::PresenceStatus>("invisible"));
  EXPECT_FALSE(model::from_wire<model::DmChannelStatus>("BLOCKED"));
}

// Absent texts, times and the reply preview are written as null and empty lists as [], but an
// absent poll has no key at all. That is why there are seventeen keys here and eighteen once a
// poll is present.
TEST(RecordJson, MessageWithoutPollHasSeventeenKeysAndNullReply) {
  EXPECT_EQ(to_json(plain_message()),
            R"({"id":"m1","channel_id":"c1","author_id":"u1","author_name":"Ann","author_avatar":null,)"
            R"("content":"hello","nonce":"","sequence":1,"created_at":"2024-01-01T00:00:00Z","edited_at":null,)"
            R"("reply_to_id":null,"reply_preview":null,"attachments":[],"reactions":[],"pinned_at":null,)"
            R"("pinned_by":null,"is_system":false})");
}

// The poll's place between pinned_by and is_system is part of the format. The edit time also shows
// the fraction rule: 120 ms is written as .120 with its last zero kept, while a whole second has
// no fraction. Inside the lists the null rule holds as well, as the second attachment's width and
// height show.
TEST(RecordJson, MessageWithEveryPartPutsPollBeforeIsSystem) {
  model::Message m = rich_message();
  // Keeps only the first reaction, emoji0, so that the expected text needs a single entry.
  m.reactions.resize(1);
  EXPECT_EQ(to_json(m),
            R"({"id":"m1","channel_id":"c1","author_id":"u1","author_name":"Ann",)"
            R"("author_avatar":"data:image/png;base64,AA==","content":"hello","nonce":"n0nce","sequence":1,)"
            R"("created_at":"2024-01-01T00:00:00Z","edited_at":"2024-01-01T00:00:00.120Z","reply_to_id":"m0",)"
            R"("reply_preview":{"message_id":"m0","author_id":"u2","author_name":"Bob","content":"earlier","nonce":""},)"
            R"("attachments":[{"id":"a1","filename":"cat.png","content_type":"image/png","size":2048,"width":640,)"
            R"("height":480,"encrypted":true},{"id":"a2","filename":"notes.txt","content_type":"text/plain",)"
            R"("size":12,"width":null,"height":null,"encrypted":false}],)"
            R"("reactions":[{"emoji":"emoji0","count":2,"users":["u1","u2"]}],)"
            R"("pinned_at":"2024-01-01T00:00:01Z","pinned_by":"u1",)"
            R"("poll":{"question":"Lunch?","options":[{"id":"o1","text":"Pizza","vote_count":2},)"
            R"({"id":"o2","text":"Soup","vote_count":0}],"allow_multiple":false,"closes_at":null,)"
            R"("total_voters":2,"my_votes":["o1"]},"is_system":false})");
}

// topic and category_id are null when absent, but last_sequence loses its key, so a reader must
// not expect that key to be there.
TEST(RecordJson, ChannelLeavesOutAbsentLastSequenceOnly) {
  model::Channel channel = sample_channel();
  EXPECT_EQ(to_json(channel), R"({"id":"c1","server_id":"s1","name":"general","topic":null,"category_id":null,)"
                              R"("channel_type":"text","position":0,"created_at":"2024-01-01T00:00:00Z",)"
                              R"("is_private":false})");
  // Zero counts as present, so the key must appear, between created_at and is_private. A writer
  // that tested the number instead of its presence would drop it.
  channel.last_sequence = 0;
  channel.channel_type = model::ChannelType::voice;
  channel.topic = "t";
  channel.category_id = "k1";
  channel.is_private = true;
  EXPECT_EQ(to_json(channel), R"({"id":"c1","server_id":"s1","name":"general","topic":"t","category_id":"k1",)"
                              R"("channel_type":"voice","position":0,"created_at":"2024-01-01T00:00:00Z",)"
                              R"("last_sequence":0,"is_private":true})");
}

TEST(RecordJson, ServerRecords) {
  // The values go in by position, so a field added or moved in the record shifts everything after
  // it. afk_timeout is text, which is why 5 is written in quotes.
  model::Server server{"s1", "Home", "u1", std::nullopt, "", new_year(), std::nullopt, "5", std::nullopt, false};
  EXPECT_EQ(to_json(server), R"({"id":"s1","name":"Home","owner_id":"u1","icon":null,"encryption_key":"",)"
                             R"("created_at":"2024-01-01T00:00:00Z","afk_channel_id":null,"afk_timeout":"5",)"
                             R"("patch_notes_channel_id":null,"events_enabled":false})");

  // An offset of 250 microseconds needs six fraction digits, .000250; fractions grow in steps of
  // three digits.
  model::ServerMember member{"u1", "ann", "Ann", std::nullopt, "h.png", "busy", new_year(250us), {"r1", "r2"}};
  EXPECT_EQ(to_json(member), R"({"id":"u1","username":"ann","display_name":"Ann","avatar":null,"header":"h.png",)"
                             R"("status_text":"busy","joined_at":"2024-01-01T00:00:00.000250Z","roles":["r1","r2"]})");

  // One nanosecond needs nine digits, .000000001, so the tests cover fractions of three, six and
  // nine digits.
  model::Role role{"r1", "s1", "Admin", "#ff0000", 16383, 2, false, true, new_year(1ns)};
  EXPECT_EQ(to_json(role), R"({"id":"r1","server_id":"s1","name":"Admin","color":"#ff0000","permissions":16383,)"
                           R"("position":2,"is_default":false,"hoist":true,)"
                           R"("created_at":"2024-01-01T00:00:00.000000001Z"})");

  // Both numbers are signed: -1 must stay -1 and not turn into a large unsigned number.
  EXPECT_EQ(to_json(model::ChannelOverride{"c1", "r1", 1024, -1}),
            R"({"channel_id":"c1","role_id":"r1","allow":1024,"deny":-1})");
  EXPECT_EQ(to_json(model::Category{"k1", "s1", "Talk", -3, new_year()}),
            R"({"id":"k1","server_id":"s1","name":"Talk","position":-3,"created_at":"2024-01-01T00:00:00Z"})");
}

TEST(RecordJson, InvitesAndTheFlatListedForm) {
  model::Invite invite{"i1", "s1", "abc", "u1", std::nullopt, 0, std::nullopt, new_year()};
  // The braces are left off so that the same text can serve the plain invite and the listed form,
  // which adds one more key before the closing brace.
  constexpr const char* kInvite = R"("id":"i1","server_id":"s1","code":"abc","creator_id":"u1","max_uses":null,)"
                                  R"("uses":0,"expires_at":null,"created_at":"2024-01-01T00:00:00Z")";
  EXPECT_EQ(to_json(invite), std::string("{") + kInvite + "}");

  // The listed form holds an invite plus a name, but its JSON is flat: the invite's keys come
  // first at the top level, then creator_name. There is no nested invite object.
  model::InviteWithCreator listed{invite, "ann"};
  EXPECT_EQ(to_json(listed), std::string("{") + kInvite + R"(,"creator_name":"ann"})");

  // The same invite with its limit and expiry set: null gives way to a bare number and to a time,
  // and no key moves. Adding 24 hours to the base time carries the date over to 2024-01-02.
  invite.max_uses = 10;
  invite.expires_at = new_year(24h);
  EXPECT_EQ(to_json(invite), R"({"id":"i1","server_id":"s1","code":"abc","creator_id":"u1","max_uses":10,)"
                             R"("uses":0,"expires_at":"2024-01-02T00:00:00Z","created_at":"2024-01-01T00:00:00Z"})");
}

TEST(RecordJson, UsersAndSocial) {
  model::User user{"u1", "ann", "Ann", std::nullopt, std::nullopt, std::nullopt, std::nullopt, false, new_year()};
  EXPECT_EQ(to_json(user), R"({"id":"u1","username":"ann","display_name":"Ann","avatar":null,"header":null,)"
                           R"("status_text":null,"email":null,"email_verified":false,)"
                           R"("created_at":"2024-01-01T00:00:00Z"})");
  // A summary has fewer keys than the full user above: header, status_text, email and
  // email_verified do not appear in it.
  EXPECT_EQ(to_json(sample_summary()), kSummaryJson);

  // Here an absent last_sequence is written as null, unlike in Channel, where the key is left out.
  // The two records must not be made to share one rule.
  model::DmChannelResponse dm{"d1", sample_summary(), std::nullopt, std::nullopt, new_year(),
                              model::DmChannelStatus::accepted, std::nullopt, std::nullopt};
  EXPECT_EQ(to_json(dm), std::string(R"({"id":"d1","other_user":)") + kSummaryJson +
                             R"(,"last_message":null,"encryption_key":null,"created_at":"2024-01-01T00:00:00Z",)"
                             R"("status":"accepted","requester_id":null,"last_sequence":null})");

  // Filling the optionals replaces each null in place, and last_message becomes a nested object
  // that names its id message_id.
  dm.last_message = model::DmLastMessage{"m9", "ct", "u2", new_year(3s)};
  dm.encryption_key = "a2V5";
  dm.status = model::DmChannelStatus::pending;
  dm.requester_id = "u2";
  dm.last_sequence = 9;
  EXPECT_EQ(to_json(dm), std::string(R"({"id":"d1","other_user":)") + kSummaryJson +
                             R"(,"last_message":{"message_id":"m9","content":"ct","author_id":"u2",)"
                             R"("created_at":"2024-01-01T00:00:03Z"},"encryption_key":"a2V5",)"
                             R"("created_at":"2024-01-01T00:00:00Z","status":"pending","requester_id":"u2",)"
                             R"("last_sequence":9})");

  EXPECT_EQ(to_json(model::Friendship{sample_summary(), model::FriendshipStatus::accepted, new_year()}),
            std::string(R"({"user":)") + kSummaryJson + R"(,"status":"accepted","since":"2024-01-01T00:00:00Z"})");
}

// Times in these records are text and pass through untouched. The .5 fraction and the +00:00
// ending differ from what the time writer gives elsewhere, three digits and Z, so parsing and
// rewriting them would be noticed.
TEST(RecordJson, VoiceAndPresenceKeepTextTimesAsStored) {
  model::VoiceState voice{"u1", "c1", "s1", true, false, "ann", "Ann", std::nullopt, "2024-01-01T00:00:00.5+00:00"};
  EXPECT_EQ(to_json(voice), R"({"user_id":"u1","channel_id":"c1","server_id":"s1","self_mute":true,)"
                            R"("self_deaf":false,"username":"ann","display_name":"Ann","avatar":null,)"
                            R"("joined_at":"2024-01-01T00:00:00.5+00:00"})");
  model::StreamPresence stream{"u1", "s1", "c1", "2024-01-01T00:00:00+00:00", "Screen 1", std::nullopt, "screen"};
  EXPECT_EQ(to_json(stream), R"({"user_id":"u1","server_id":"s1","channel_id":"c1",)"
                             R"("started_at":"2024-01-01T00:00:00+00:00","source_title":"Screen 1",)"
                             R"("source_app":null,"share_mode":"screen"})");
  EXPECT_EQ(to_json(model::UserPresence{"u1", model::PresenceStatus::busy}), R"({"user_id":"u1","status":"busy"})");
  // The start time "later" is no time at all, which shows that the field is neither parsed nor
  // checked on writing. Only kind goes through an enum here.
  model::UserActivity activity{"u1", "Chess", "later", "440", std::nullopt, model::ActivityKind::game, std::nullopt};
  EXPECT_EQ(to_json(activity), R"({"user_id":"u1","name":"Chess","started_at":"later","steam_appid":"440",)"
                               R"("icon":null,"kind":"game","artist":null})");
}

TEST(RecordJson, CommunityRecords) {
  // Fifteen values by position. location_type and status are plain text here, not enums, so they
  // are written exactly as given.
  model::ScheduledEvent event{"e1",     "s1",         "u1",           "Party", std::nullopt,
                              "voice",  "c1",         std::nullopt,   new_year(2h), std::nullopt,
                              "scheduled", std::nullopt, new_year(), 3, true};
  EXPECT_EQ(to_json(event), R"({"id":"e1","server_id":"s1","creator_id":"u1","name":"Party","description":null,)"
                            R"("location_type":"voice","channel_id":"c1","location":null,)"
                            R"("starts_at":"2024-01-01T02:00:00Z","ends_at":null,"status":"scheduled",)"
                            R"("cover_image":null,"created_at":"2024-01-01T00:00:00Z","interested_count":3,)"
                            R"("im_interested":true})");

  // The emoji is written as raw UTF-8, not as an escape, and a whole gain keeps its decimal point:
  // 1.0, not 1.
  model::SoundboardSound sound{"x1", "s1", "Boom", "💥", "audio/ogg", 1500, "u1", new_year(), std::nullopt, 1.0};
  EXPECT_EQ(to_json(sound), R"({"id":"x1","server_id":"s1","name":"Boom","emoji":"💥","content_type":"audio/ogg",)"
                            R"("duration_ms":1500,"created_by":"u1","created_at":"2024-01-01T00:00:00Z",)"
                            R"("norm_gain":null,"volume_gain":1.0})");
  sound.norm_gain = -0.35;
  // JSON has no infinity, so a gain that is not finite is written as null. On the wire it then
  // looks the same as an absent gain.
  sound.volume_gain = std::numeric_limits<double>::infinity();
  // Only the end of the text is searched for, since the earlier keys were compared above.
  EXPECT_NE(to_json(sound).find(R"("norm_gain":-0.35,"volume_gain":null})"), std::string::npos);
}

// Both credentials lose their keys when absent instead of becoming null, while urls is written
// even when the list is empty.
TEST(RecordJson, IceServerLeavesOutAbsentCredentials) {
  EXPECT_EQ(to_json(model::IceServerConfig{{"stun:a"}, std::nullopt, std::nullopt}), R"({"urls":["stun:a"]})");
  EXPECT_EQ(to_json(model::IceServerConfig{{}, std::nullopt, std::nullopt}), R"({"urls":[]})");
  EXPECT_EQ(to_json(model::IceServerConfig{{"turn:a", "turn:b"}, "u", "p"}),
            R"({"urls":["turn:a","turn:b"],"username":"u","credential":"p"})");
}

TEST(ResponseJson, SignInForms) {
  model::User user{"u1", "ann", "Ann", std::nullopt, std::nullopt, std::nullopt, "a@x.io", true, new_year()};
  // Taken from to_json itself, so the comparisons below check only what is wrapped around the
  // user.
  const std::string user_json = to_json(user);
  EXPECT_EQ(to_json(model::LoginResponse::ok("tok", user)),
            R"({"status":"ok","token":"tok","user":)" + user_json + "}");
  // The waiting form carries a ticket and neither token nor user; status tells the two forms
  // apart.
  EXPECT_EQ(to_json(model::LoginResponse::pending_2fa("tick")), R"({"status":"pending_2fa","ticket":"tick"})");
  EXPECT_EQ(to_json(model::AuthResponse{"tok", user}), R"({"token":"tok","user":)" + user_json + "}");
  EXPECT_EQ(to_json(model::TwoFactorSetupResponse{"ABC", "otpauth://totp/x"}),
            R"({"secret":"ABC","otpauth_uri":"otpauth://totp/x"})");
  EXPECT_EQ(to_json(model::TwoFactorStatusResponse{true}), R"({"enabled":true})");
  EXPECT_EQ(to_json(model::TwoFactorDisableResponse{"tok"}), R"({"token":"tok"})");
}

TEST(ResponseJson, LeftOutKeys) {
  // With no token the key disappears, so a reader sees either a token or nothing, not null.
  EXPECT_EQ(to_json(model::RecoveryCodesResponse{{"c1", "c2"}, std::nullopt}), R"({"recovery_codes":["c1","c2"]})");
  EXPECT_EQ(to_json(model::RecoveryCodesResponse{{"c1"}, "tok"}), R"({"recovery_codes":["c1"],"token":"tok"})");

  model::Server server{"s1", "Home", "u1", std::nullopt, "", new_year(), std::nullopt, "5", std::nullopt, true};
  const std::string server_json = to_json(server);
  // Two rules meet in one record: an absent encryption_key is null, while absent already_member
  // and sync_warning have no key.
  EXPECT_EQ(to_json(model::JoinServerResponse{server, std::nullopt, std::nullopt, std::nullopt}),
            R"({"server":)" + server_json + R"(,"encryption_key":null})");
  const char* warning = "Server updated, but real-time sync is delayed. Reconnect if channels look stale.";
  // already_member is set to false here and must be written, since only an absent value drops the
  // key. The warning holds nothing that JSON escapes, so it can be spliced into the expected text
  // as it stands.
  EXPECT_EQ(to_json(model::JoinServerResponse{server, "", false, warning}),
            R"({"server":)" + server_json + R"(,"encryption_key":"","already_member":false,"sync_warning":")" +
                warning + R"("})");
}

// These answers were written as free-form objects (keys sorted) or by hand; their records write the
// same bytes.
TEST(ResponseJson, AnswersKeepTheKeyOrderTheyWereFirstWrittenIn) {
  // The record takes code first and already_member last, yet the keys come out sorted. Output
  // order is therefore separate from field order, and reordering the fields must not change the
  // text.
  EXPECT_EQ(to_json(model::InvitePreview{"c0de", "s1", "Home", std::nullopt, 3, false}),
            R"({"already_member":false,"code":"c0de","icon":null,"member_count":3,"name":"Home","server_id":"s1"})");
  // Sorting applies inside the nested entries as well: a membership is filled as server, position,
  // folder but written as folder_id, position, server_id. A missing folder is null, so its key
  // stays.
  EXPECT_EQ(to_json(model::ServerLayout{{{"f1", std::nullopt, 0}}, {{"s1", 2, "f1"}, {"s2", 3, std::nullopt}}}),
            R"({"folders":[{"id":"f1","name":null,"position":0}],"memberships":[{"folder_id":"f1","position":2,)"
            R"("server_id":"s1"},{"folder_id":null,"position":3,"server_id":"s2"}]})");
  // Also pins the defaults: ai_bot_enabled starts as true and the other three as false.
  EXPECT_EQ(to_json(model::UserSettings{}),
            R"({"ai_bot_enabled":true,"badges_enabled":false,"game_activity_enabled":false,"share_diagnostics":false})");
  // This record keeps its own field order instead of sorted keys, and its created_at is text that
  // goes out unchanged.
  EXPECT_EQ(to_json(model::Report{"r1", "ann", "bug", "x", "0.8", std::nullopt, std::nullopt, "tail", "2024", "open"}),
            R"({"id":"r1","username":"ann","kind":"bug","body":"x","app_version":"0.8","platform":null,)"
            R"("context":null,"log_tail":"tail","created_at":"2024","status":"open"})");
  // The absent second part leaves no key behind, so the answer holds the badge list alone.
  EXPECT_EQ(to_json(model::BadgesResponse{{{"b", 2, "2024"}}, std::nullopt}),
            R"({"badges":[{"badge_id":"b","tier":2,"granted_at":"2024"}]})");
}

}  // namespace
}  // namespace tovik::json
