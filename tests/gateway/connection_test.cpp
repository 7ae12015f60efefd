/*
 * Exercises a gateway connection from its start to its end and checks the frames that each client
 * receives. The first fixture covers what a new connection is sent and what others hear of it. The
 * next two cover leaving, first the removal of a connection and then the later voice clean-up,
 * which is keyed by a disconnect generation. ClientFrames passes raw text or ready-made messages
 * to the handlers, and the plain tests at the end cover helpers that need no fixture. Reading a
 * client's frames also empties its queue, so many tests read once just to discard setup traffic,
 * and moving such a read changes what the later expectations see.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "server/db/user_summaries.hpp"
#include "server/gateway/client_messages.hpp"
#include "server/gateway/connection.hpp"
#include "server/gateway/upgrade.hpp"
#include "server/voice/diag.hpp"
#include "server/voice/leave.hpp"
#include "tests/gateway/gateway_fixture.hpp"

namespace tovik::ws {
namespace {

namespace json = boost::json;
using gateway::RateWindow;

class ConnectionStart : public testing::GatewayFixture {};

// Keeps the order of the frame's array, so comparing the result with a list checks order and
// repeats as well as contents. An entry without a string "user_id" makes the accessors throw,
// which fails the test.
std::vector<std::string> user_ids_of(const json::value& list) {
  std::vector<std::string> ids;
  for (const auto& item : list.as_array()) ids.emplace_back(item.at("user_id").as_string());
  return ids;
}

// Builds each kind of link at least once, plus pending ones that must not count. Friendships are
// added in both directions, as friend_user to alice and as alice to second_mate, because either
// side may have asked first.
TEST_F(ConnectionStart, CoMembersAreServerMatesAcceptedConversationsAndFriends) {
  const auto alice = add_user("alice");
  const auto mate = add_user("mate");
  const auto dm_partner = add_user("dm_partner");
  const auto requester = add_user("requester");
  const auto friend_user = add_user("friend");
  const auto asker = add_user("asker");
  const auto second_mate = add_user("second_mate");
  const auto server = add_server(mate);
  const auto other_server = add_server(second_mate);
  add_member(server, alice);
  add_member(other_server, alice);
  add_member(other_server, mate);
  add_dm(alice, dm_partner);
  add_dm(alice, requester, "pending");
  // mate is now linked to alice three ways: two shared servers and a conversation. second_mate
  // gets two links, a server and a friendship. Both must still come out once.
  add_dm(alice, mate);
  add_friendship(friend_user, alice);
  add_friendship(asker, alice, "pending");
  add_friendship(alice, second_mate);

  // Each once, in id order: snapshots and announcements follow this order.
  const auto co_members = db::load_co_members(pool(), alice);
  // Stops here on a failed load, since the next line dereferences the result.
  ASSERT_TRUE(co_members);
  // Four of the six other users remain. requester and asker have nothing but pending links to
  // alice, so they drop out, and alice is not listed as her own co-member.
  EXPECT_EQ(*co_members, IdList(sorted({mate, dm_partner, friend_user, second_mate})));
}

// Each shared server gives its own run of ids; runs overlap and come in any number.
TEST_F(ConnectionStart, CoMembersOfManyOverlappingServersComeOnceInIdOrder) {
  const auto alice = add_user("alice");
  std::vector<std::string> servers;
  // alice owns all five servers, which already makes her a member, so she needs no add_member
  // call. She shares every one of these servers with herself, yet the expected list leaves her
  // out.
  for (int i = 0; i < 5; ++i) servers.push_back(add_server(alice));
  std::vector<std::string> expected;
  for (int i = 0; i < 40; ++i) {
    const auto user = add_user("user" + std::to_string(i));
    expected.push_back(user);
    // Every user shares one to three of the five servers with alice, each in a different mix.
    for (int s = 0; s < 5; ++s) {
      // The first condition gives each user one server and the other two add more for multiples of
      // 3 and 7. For i = 1 that is server 1 alone, for i = 3 servers 3 and 0, for i = 21 servers
      // 1, 3 and 0. The offsets 0, 2 and 4 differ modulo 5, so no user is added twice to the same
      // server.
      if (s == i % 5 || (i % 3 == 0 && s == (i + 2) % 5) || (i % 7 == 0 && s == (i + 4) % 5)) {
        add_member(servers[static_cast<std::size_t>(s)], user);
      }
    }
    // Every fourth user is a friend too, so the friendship source repeats ids that the server runs
    // already gave.
    if (i % 4 == 0) add_friendship(user, alice);
  }

  const auto co_members = db::load_co_members(pool(), alice);
  ASSERT_TRUE(co_members);
  // An exact comparison: a repeated id, a missing one or two runs joined without merging would all
  // fail. The expected ids were collected in creation order, hence the sort.
  EXPECT_EQ(*co_members, IdList(sorted(expected)));
}

// alice connects last, to a server where bob is online and in a visible voice channel, while carol
// is not connected and sits in a voice channel that alice cannot see. Each snapshot must therefore
// name bob and leave carol out.
TEST_F(ConnectionStart, SnapshotsAndAnnouncementFollowTheStoredStatus) {
  const auto alice = add_user("alice", "away");
  const auto bob = add_user("bob");
  const auto carol = add_user("carol");
  const auto server = add_server(bob);
  add_member(server, alice);
  add_member(server, carol);
  const auto voice = add_channel(server, "voice", 0, "voice");
  const auto hidden_voice = add_private_channel(server, "hidden voice");
  add_voice_state(bob, server, voice);
  add_voice_state(carol, server, hidden_voice);
  // bob has to be connected before alice, or he would be missing from her presence snapshot and
  // could not hear her announcement.
  auto bob_client = connect(bob, "bob");
  model::UserActivity chess;
  chess.user_id = bob;
  chess.name = "Chess";
  chess.started_at = "2024-01-01T00:00:00Z";
  broker().set_activity(chess);
  // Discards what bob received for his own start, so that the announcement read further down can
  // only be alice's.
  bob_client.frames();

  auto alice_client = connect(alice, "alice");
  const auto frames = alice_client.frames();
  std::vector<std::string> types;
  for (const auto& frame : frames) types.emplace_back(frame.at("type").as_string());
  // The order is part of what is checked: the presence snapshot, then alice's own status, then
  // activities, then voice states. The indexes used below rely on it.
  EXPECT_EQ(types, (std::vector<std::string>{"presence_bulk", "presence_update", "activity_bulk",
                                              "voice_states_bulk"}));
  // carol is a server mate but has no connection, so she is absent here even though a voice state
  // is stored for her.
  EXPECT_EQ(user_ids_of(frames[0].at("data")), std::vector<std::string>{bob});
  EXPECT_EQ(frames[1].at("data").at("status").as_string(), "away");
  EXPECT_EQ(frames[2].at("data").as_array()[0].at("name").as_string(), "Chess");
  // carol's voice state belongs to the private channel, so it is filtered out by alice's access to
  // the channel, not by her being offline.
  EXPECT_EQ(user_ids_of(frames[3].at("data")), std::vector<std::string>{bob});

  const auto announced = bob_client.frames_of("presence_update");
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_EQ(announced[0].at("data").at("user_id").as_string(), alice);
  EXPECT_EQ(announced[0].at("data").at("status").as_string(), "away");
  // The broker takes over the stored "away" instead of starting a connected user as online.
  EXPECT_EQ(broker().get_presence(alice), model::PresenceStatus::away);
  // The start subscribes alice to the voice channel she can see. The private one must not appear,
  // since a subscription would deliver its events to her.
  EXPECT_EQ(sorted(broker().get_user_subscriptions(alice)), sorted({voice}));
}

// With no co-members the presence snapshot is still sent, as an empty array, while the activity
// and voice snapshots are left out when they have nothing to carry. Her own status follows as
// usual.
TEST_F(ConnectionStart, LonelyUserGetsAnEmptyPresenceSnapshotAndNothingElse) {
  const auto alice = add_user("alice");
  auto client = connect(alice);
  const auto frames = client.frames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].at("type").as_string(), "presence_bulk");
  EXPECT_TRUE(frames[0].at("data").as_array().empty());
  EXPECT_EQ(frames[1].at("type").as_string(), "presence_update");
}

TEST_F(ConnectionStart, StoredOfflineStatusHoldsWhenCoMembersCannotBeLoaded) {
  const auto alice = add_user("alice", "offline");
  // Makes the co-member query fail while the users table, and so the stored status, stays
  // readable. The connection must survive this: it is registered with "offline", and no presence
  // snapshot is sent, not even an empty one that would claim nobody is there.
  exec("DROP TABLE friendships");
  auto client = connect(alice);
  EXPECT_EQ(broker().get_presence(alice), model::PresenceStatus::offline);
  EXPECT_TRUE(client.frames_of("presence_bulk").empty());
  EXPECT_TRUE(broker().is_connected(alice));
}

class ConnectionEnd : public testing::GatewayFixture {};

// alice holds two connections, so ending the first must change nothing for others, and ending the
// second must run the whole clean-up.
TEST_F(ConnectionEnd, LastConnectionAnnouncesOfflineAndClearsTheActivity) {
  const auto alice = add_user("alice", "busy");
  const auto bob = add_user("bob");
  add_friendship(alice, bob);
  auto bob_client = connect(bob);
  auto first = connect(alice);
  auto second = connect(alice);
  bob_client.frames();

  // The result tests false while another connection of the user remains, and bob hears nothing.
  EXPECT_FALSE(gateway::end_connection(first.context, "stream_end"));
  EXPECT_TRUE(bob_client.frames().empty());

  ::testing::internal::CaptureStdout();
  // The call stands between the start and the end of the capture because the diagnostic line goes
  // to standard output. The reason text passed in must come back in that line.
  const auto removed = gateway::end_connection(second.context, "read_timeout_45s");
  const auto diag = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(removed.was_last);
  const auto frames = bob_client.frames();
  // The offline status comes first and the activity clear second. The clear is sent although alice
  // never set an activity in this test, so a receiver must accept a clear for a user without one.
  ASSERT_EQ(frames.size(), 2u);
  // Comparing the serialized text pins the names and order of the fields as well as their values.
  EXPECT_EQ(json::serialize(frames[0]),
            R"({"type":"presence_update","data":{"user_id":")" + alice + R"(","status":"offline"}})");
  EXPECT_EQ(json::serialize(frames[1]), R"({"type":"activity_clear","data":{"user_id":")" + alice + R"("}})");
  EXPECT_TRUE(broker().get_user_subscriptions(alice).empty());
  EXPECT_NE(diag.find(R"("event":"ws_read_loop_ended")"), std::string::npos);
  EXPECT_NE(diag.find(R"("reason":"read_timeout_45s")"), std::string::npos);
  EXPECT_NE(diag.find(R"("was_last":true)"), std::string::npos);
}

// Covers the race in which a user's last connection goes away and a new one arrives before the
// clean-up runs. The clean-up has to look at the broker's present state and leave a connected user
// alone.
TEST_F(ConnectionEnd, CleanUpDoesNotOvertakeAReconnection) {
  const auto alice = add_user("alice");
  const auto bob = add_user("bob");
  const auto server = add_server(bob);
  add_member(server, alice);
  const auto general = add_channel(server, "general");
  auto bob_client = connect(bob);
  auto old_connection = connect(alice);
  // Removes the connection through the broker alone, without end_connection, so that the clean-up
  // can be held back and run by hand after the reconnection.
  ASSERT_TRUE(broker().remove_connection(alice, old_connection.context.sender));
  auto new_connection = connect(alice);
  bob_client.frames();

  gateway::clean_up_after_last_connection(state(), alice);

  // Running the clean-up here anyway would announce alice as offline and strip the subscriptions
  // and memberships that her new connection depends on, leaving her connected but deaf to the
  // channel.
  EXPECT_TRUE(bob_client.frames_of("presence_update").empty());
  EXPECT_EQ(broker().get_user_subscriptions(alice), std::vector<std::string>{general});
  EXPECT_EQ(broker().get_user_server_memberships(alice), std::vector<std::string>{server});
}

class GraceCleanup : public testing::GatewayFixture {};

// Each disconnection yields its own generation. A delayed clean-up carries the generation it was
// started for and may act only if no later disconnection has replaced it.
TEST_F(GraceCleanup, RemovesTheVoiceStateOfTheLatestDisconnectionOnly) {
  const auto alice = add_user("alice");
  const auto bob = add_user("bob");
  const auto server = add_server(bob);
  add_member(server, alice);
  const auto voice = add_channel(server, "voice", 0, "voice");
  add_voice_state(alice, server, voice);
  auto bob_client = connect(bob);
  auto first = connect(alice);
  // Two disconnections follow each other with a connection between them, so "earlier" is out of
  // date by the time it is used, although alice is offline again.
  const auto earlier = broker().remove_connection(alice, first.context.sender);
  auto second = connect(alice);
  const auto later = broker().remove_connection(alice, second.context.sender);
  bob_client.frames();

  ::testing::internal::CaptureStdout();
  voice::clean_up_after_grace(state(), alice, earlier.disconnect_generation);
  // An outdated generation ends without a diagnostic line, unlike the reconnection case in the
  // next test, which logs its reason.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  // The fallback of -1 keeps a failed query from passing for a count. This matters most where 0 is
  // expected.
  EXPECT_EQ(pool().query_one<std::int64_t>("SELECT COUNT(*) FROM voice_states").value_or(-1), 1);

  ::testing::internal::CaptureStdout();
  // The same call with the current generation removes the row. The earlier clean-up therefore did
  // not use up or spoil the later one, which gives the user the full grace period counted from the
  // last disconnection.
  voice::clean_up_after_grace(state(), alice, later.disconnect_generation);
  const auto diag = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(pool().query_one<std::int64_t>("SELECT COUNT(*) FROM voice_states").value_or(-1), 0);
  const auto removals = bob_client.frames_of("voice_state_remove");
  ASSERT_EQ(removals.size(), 1u);
  EXPECT_EQ(removals[0].at("data").at("user_id").as_string(), alice);
  EXPECT_EQ(removals[0].at("data").at("channel_id").as_string(), voice);
  // The keys are in sorted order, so the start of the line can be matched as text. The grace of 20
  // seconds is merely reported: this function is called directly and the test waits for nothing.
  EXPECT_TRUE(diag.starts_with(R"([VOICE-DIAG] {"data":{"channel_id":")" + voice + R"(","grace_seconds":20,)" +
                               R"("reason":"ws_last_connection_cleanup_after_grace","rows_deleted":1,)"))
      << diag;
  // Matched up to the opening quote of the timestamp, whose value differs on each run.
  EXPECT_NE(diag.find(R"(},"event":"voice_state_cleanup","ts":")"), std::string::npos);
}

TEST_F(GraceCleanup, SkipsAUserWhoCameBack) {
  const auto alice = add_user("alice");
  const auto server = add_server(alice);
  const auto voice = add_channel(server, "voice", 0, "voice");
  add_voice_state(alice, server, voice);
  auto first = connect(alice);
  // No disconnection follows this one, so the generation is still current when the clean-up runs.
  // What stops it is that alice is connected again, which is a separate check from the generation.
  const auto removed = broker().remove_connection(alice, first.context.sender);
  auto back = connect(alice);

  ::testing::internal::CaptureStdout();
  voice::clean_up_after_grace(state(), alice, removed.disconnect_generation);
  const auto diag = ::testing::internal::GetCapturedStdout();
  // The skip is logged with its reason, and the voice row must still be there, since the returning
  // client goes on using it.
  EXPECT_NE(diag.find(R"("reason":"reconnected_within_grace")"), std::string::npos);
  EXPECT_EQ(pool().query_one<std::int64_t>("SELECT COUNT(*) FROM voice_states").value_or(-1), 1);
}

// Streams are stored apart from voice states, so the clean-up has to handle a user with both, like
// alice, and a user with a stream alone, like dave.
TEST_F(GraceCleanup, EndsTheStreamOfAUserWhoStayedAway) {
  const auto alice = add_user("alice");
  const auto dave = add_user("dave");
  const auto bob = add_user("bob");
  const auto server = add_server(bob);
  add_member(server, alice);
  add_member(server, dave);
  const auto voice = add_channel(server, "voice", 0, "voice");
  add_voice_state(alice, server, voice);
  for (const auto& sharer : {alice, dave}) {
    ASSERT_TRUE(pool().execute("INSERT INTO stream_states (user_id, server_id, channel_id, started_at) "
                               "VALUES (?, ?, ?, '2024-01-01T00:00:00+00:00')",
                               sharer, server, voice));
  }
  auto bob_client = connect(bob);
  auto alice_client = connect(alice);
  auto dave_client = connect(dave);
  // Both users are gone before either clean-up runs, and bob's queue is emptied after that, so it
  // holds only what the two clean-ups send.
  const auto alice_gone = broker().remove_connection(alice, alice_client.context.sender);
  const auto dave_gone = broker().remove_connection(dave, dave_client.context.sender);
  bob_client.frames();

  ::testing::internal::CaptureStdout();
  voice::clean_up_after_grace(state(), alice, alice_gone.disconnect_generation);
  voice::clean_up_after_grace(state(), dave, dave_gone.disconnect_generation);  // streams, not in voice
  ::testing::internal::GetCapturedStdout();

  std::vector<std::string> seen;
  for (const auto& frame : bob_client.frames()) {
    // Joins type and user into one string, so a single comparison checks the kinds of frame, their
    // owners and their order.
    seen.push_back(std::string(frame.at("type").as_string()) + " " + std::string(frame.at("data").at("user_id").as_string()));
  }
  // For alice the voice removal precedes the stream removal. dave has no voice row, so he causes
  // no voice_state_remove, but his missing row must not end the clean-up before it reaches his
  // stream.
  EXPECT_EQ(seen, (std::vector<std::string>{"voice_state_remove " + alice, "stream_presence_remove " + alice,
                                            "stream_presence_remove " + dave}));
  EXPECT_EQ(pool().query_one<std::int64_t>("SELECT COUNT(*) FROM stream_states").value_or(-1), 0);
}

class ClientFrames : public testing::GatewayFixture {};

// Tests the counting window first with made-up times, then the refusal as clients see it, then the
// rule of one answer per window.
TEST_F(ClientFrames, RateLimitRefusesThe31stFrameOfAWindowOnEveryConnection) {
  const auto alice = add_user("alice");
  auto first = register_only(alice);
  auto second = register_only(alice);
  const auto start = RateWindow::Clock::now();
  RateWindow window(start, Timings{}.rate_window);
  // Times are passed in, so the window can be tested without waiting. 30 frames between 0 and 29
  // ms are admitted, the next at 4999 ms is refused, and at exactly 5 s a new window opens.
  for (int i = 0; i < 30; ++i) EXPECT_TRUE(window.admit(start + std::chrono::milliseconds(i)));
  EXPECT_FALSE(window.admit(start + std::chrono::milliseconds(4999)));
  EXPECT_TRUE(window.admit(start + std::chrono::seconds(5)));

  RateWindow spent(RateWindow::Clock::now(), Timings{}.rate_window);
  // Uses up the window at the real time, because take_text_frame is given no time and the frames
  // below must fall into this same window.
  for (int i = 0; i < 30; ++i) spent.admit(RateWindow::Clock::now());
  // Even a ping, otherwise answered with a pong, is refused here. The result is false for refused,
  // unreadable and answered frames alike, so it says nothing about whether the frame was accepted.
  EXPECT_FALSE(gateway::take_text_frame(first.context, spent, R"({"type":"typing_start","data":{"channel_id":"c"}})"));
  EXPECT_FALSE(gateway::take_text_frame(first.context, spent, R"({"type":"ping","data":null})"));
  EXPECT_FALSE(gateway::take_text_frame(first.context, spent, R"({"type":"ping","data":null})"));
  // Three frames were refused on the first connection, yet each of alice's two connections gets
  // one error.
  for (auto* client : {&first, &second}) {
    const auto errors = client->frames_of("error");
    ASSERT_EQ(errors.size(), 1u) << "one answer per window, however many frames it refuses";
    EXPECT_EQ(errors[0].at("data").at("message").as_string(), "Rate limited");
  }

  // The next window's flood is answered once again.
  RateWindow refills(start, Timings{}.rate_window);
  // 31 frames at one instant make 30 admissions and one refusal. first_refusal then answers true
  // once and false after that, so asking changes its state. The second flood, 5 s later, must make
  // it true again.
  for (int i = 0; i < 31; ++i) refills.admit(start);
  EXPECT_TRUE(refills.first_refusal());
  EXPECT_FALSE(refills.first_refusal());
  for (int i = 0; i < 31; ++i) refills.admit(start + std::chrono::seconds(5));
  EXPECT_TRUE(refills.first_refusal());
}

TEST_F(ClientFrames, UnreadableFramesGetInvalidMessageFormat) {
  const auto alice = add_user("alice");
  auto client = register_only(alice);
  RateWindow window(RateWindow::Clock::now(), Timings{}.rate_window);
  // In turn: text that is not JSON, an auth frame after the connection was set up, a null where a
  // boolean belongs, and a number where the id must be a string. A wrong field type thus rejects
  // the whole frame instead of dropping that field.
  for (const char* text : {"garbage", R"({"type":"auth","data":{"token":"t"}})",
                           R"({"type":"presence_update","data":{"status":"online","persist":null}})",
                           R"({"type":"activity_update","data":{"name":"x","started_at":"y","steam_appid":440}})"}) {
    EXPECT_FALSE(gateway::take_text_frame(client.context, window, text)) << text;
    const auto errors = client.frames_of("error");
    ASSERT_EQ(errors.size(), 1u) << text;
    EXPECT_EQ(errors[0].at("data").at("message").as_string(), "Invalid message format");
  }
}

// The pong goes to the asking connection alone, unlike errors and subscription replies, which
// reach all connections of the user.
TEST_F(ClientFrames, PingIsAnsweredOnThatConnectionOnly) {
  const auto alice = add_user("alice");
  auto first = register_only(alice);
  auto second = register_only(alice);
  RateWindow window(RateWindow::Clock::now(), Timings{}.rate_window);
  EXPECT_FALSE(gateway::take_text_frame(first.context, window, R"({"type":"ping","data":null})"));
  const auto pongs = first.frames_of("pong");
  ASSERT_EQ(pongs.size(), 1u);
  EXPECT_TRUE(std::string(pongs[0].at("data").at("ts").as_string()).ends_with("+00:00"));
  EXPECT_TRUE(second.frames().empty());
}

// A channel can be subscribed to if it is in one of the user's servers and visible, or is a
// conversation that is not blocked. A pending conversation counts.
TEST_F(ClientFrames, SubscribeChannelFollowsAccess) {
  const auto owner = add_user("owner");
  const auto alice = add_user("alice");
  const auto bob = add_user("bob");
  const auto server = add_server(owner);
  add_member(server, alice);
  const auto general = add_channel(server, "general");
  const auto voice = add_channel(server, "voice", 1, "voice");
  const auto hidden = add_private_channel(server, "hidden");
  const auto foreign = add_channel(add_server(owner), "foreign");
  const auto pending = add_dm(alice, bob, "pending");
  const auto blocked = add_dm(alice, owner, "blocked");
  auto first = register_only(alice);
  auto second = register_only(alice);

  struct Case {
    std::string channel;
    bool allowed;
  };
  // An unknown id gets the same refusal as a hidden or foreign channel, so the reply does not tell
  // them apart.
  for (const auto& [channel, allowed] : std::vector<Case>{{general, true},
                                                          {voice, true},
                                                          {pending, true},
                                                          {hidden, false},
                                                          {foreign, false},
                                                          {blocked, false},
                                                          {"unknown", false}}) {
    gateway::handle_client_message(first.context,
                                   model::WsClientMessage(model::ws_client::SubscribeChannel{channel}));
    // The first connection asks, but both must get exactly one reply. Reading here also empties
    // the queues for the next case.
    for (auto* client : {&first, &second}) {
      const auto frames = client->frames();
      ASSERT_EQ(frames.size(), 1u);
      if (allowed) {
        EXPECT_EQ(json::serialize(frames[0]), R"({"type":"subscribed","data":{"channel_id":")" + channel + R"("}})");
      } else {
        EXPECT_EQ(frames[0].at("data").at("message").as_string(), "Not authorized for this channel");
      }
    }
  }
  // The refused requests left no subscription behind.
  EXPECT_EQ(sorted(broker().get_user_subscriptions(alice)), sorted({general, voice, pending}));
}

TEST_F(ClientFrames, TypingReachesTheChannelSubscribersWhenTheSenderMayViewIt) {
  const auto owner = add_user("owner");
  const auto alice = add_user("alice");
  const auto bob = add_user("bob");
  const auto server = add_server(owner);
  add_member(server, alice);
  add_member(server, bob);
  const auto general = add_channel(server, "general");
  const auto hidden = add_private_channel(server, "hidden");
  auto alice_client = register_only(alice, "alice_from_token");
  auto bob_client = register_only(bob);
  auto owner_client = register_only(owner);
  broker().subscribe(general, bob);
  broker().subscribe(general, alice);
  // Subscribing the owner to the hidden channel gives a wrongly forwarded typing frame someone to
  // reach. Without a subscriber, the empty queue checked at the end would prove nothing.
  broker().subscribe(hidden, owner);

  gateway::handle_client_message(alice_client.context, model::WsClientMessage(model::ws_client::TypingStart{general}));
  gateway::handle_client_message(alice_client.context, model::WsClientMessage(model::ws_client::TypingStart{hidden}));

  // The username is the one given to the connection, "alice_from_token", not the stored name
  // "alice", while the user id is the stored one.
  const std::string typing =
      R"({"type":"user_typing","data":{"channel_id":")" + general + R"(","user_id":")" + alice +
      R"(","username":"alice_from_token"}})";
  const auto to_bob = bob_client.frames();
  ASSERT_EQ(to_bob.size(), 1u);
  EXPECT_EQ(json::serialize(to_bob[0]), typing);
  // alice subscribes to the channel as well and gets her own typing frame. One frame in total also
  // means that the refused attempt on the hidden channel was dropped without an error.
  EXPECT_EQ(alice_client.frames().size(), 1u);
  EXPECT_TRUE(owner_client.frames().empty());
}

TEST_F(ClientFrames, PresenceUpdateTellsCoMembersAndStoresOnlyWhenPersisted) {
  const auto alice = add_user("alice");
  const auto bob = add_user("bob");
  add_friendship(alice, bob);
  auto alice_first = register_only(alice);
  auto alice_second = register_only(alice);
  auto bob_client = register_only(bob);
  // Reads the column afresh on each call, so the same expression shows the status before and after
  // an update.
  const auto stored = [&] { return pool().query_one<std::string>("SELECT status FROM users WHERE id = ?", alice); };

  gateway::handle_client_message(
      alice_first.context, model::WsClientMessage(model::ws_client::PresenceUpdate{model::PresenceStatus::away, true}));
  EXPECT_EQ(stored().value_or(""), "away");
  gateway::handle_client_message(
      alice_first.context, model::WsClientMessage(model::ws_client::PresenceUpdate{model::PresenceStatus::busy, false}));
  // Without the persist flag the column keeps "away" while the broker already says "busy". The
  // next connection start would go by the stored value.
  EXPECT_EQ(stored().value_or(""), "away");
  EXPECT_EQ(broker().get_presence(alice), model::PresenceStatus::busy);

  const auto updates = bob_client.frames_of("presence_update");
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_EQ(updates[1].at("data").at("status").as_string(), "busy");
  // Neither the sending connection nor alice's other one is told, in contrast to the connection
  // start, where her own status is sent to her.
  EXPECT_TRUE(alice_first.frames().empty());
  EXPECT_TRUE(alice_second.frames().empty());
}

// Sets just the name and the start time. The optional fields keep their defaults, so each case
// shows the ones it is about.
model::ws_client::ActivityUpdate activity_frame(std::string name) {
  model::ws_client::ActivityUpdate update;
  update.name = std::move(name);
  update.started_at = "2024-01-01T00:00:00Z";
  return update;
}

// Compares whole stored records, so a field that should have been dropped fails the test just as a
// wrongly cut one does.
TEST_F(ClientFrames, ActivityFieldsAreTrimmedCutAndFiltered) {
  const auto alice = add_user("alice");
  auto client = register_only(alice);
  const std::string png = "data:image/png;base64,";

  struct Case {
    std::string what;
    model::ws_client::ActivityUpdate update;
    model::UserActivity expected;
  };
  // Builds the expected record with the optional fields at their defaults. A case that expects a
  // field to be dropped leaves it unset here.
  auto base = [&](std::string name) {
    model::UserActivity record;
    record.user_id = alice;
    record.name = std::move(name);
    record.started_at = "2024-01-01T00:00:00Z";
    return record;
  };
  std::vector<Case> cases;
  {
    // Trimming has to know Unicode spaces: U+3000 takes three bytes in UTF-8 and goes together
    // with the ASCII space and the newline.
    auto update = activity_frame("\u3000 Chess \n");
    update.steam_appid = "440";
    // The whole icon text, prefix included, is 262143 bytes long, the longest that is kept. The
    // next case is one byte longer and loses its icon.
    update.icon = png + std::string(262143 - png.size(), 'A');
    update.artist = "  Someone ";
    update.kind = model::ActivityKind::listening;
    auto expected = base("Chess");
    expected.steam_appid = "440";
    expected.icon = update.icon;
    expected.artist = "Someone";
    expected.kind = model::ActivityKind::listening;
    cases.push_back({"kept fields", update, expected});
  }
  {
    // 200 characters are cut to 128 and 50 characters of the start time to 40, but the 13-digit id
    // and the oversized icon are dropped whole, since a shortened one would be wrong. The artist
    // is blank after trimming and counts as absent.
    auto update = activity_frame(std::string(199, 'x') + "\u00e9");
    update.started_at = std::string(50, '1');
    update.steam_appid = "1234567890123";
    update.icon = png + std::string(262144 - png.size(), 'A');
    update.artist = " \t ";
    auto expected = base(std::string(128, 'x'));
    expected.started_at = std::string(40, '1');
    cases.push_back({"cut and dropped fields", update, expected});
  }
  {
    // The name has 129 characters in 131 bytes. Cutting to 128 characters keeps one accented
    // letter and gives 129 bytes, so the limit counts characters, and no letter is split into
    // invalid UTF-8.
    auto update = activity_frame(std::string(127, 'y') + "\u00e9\u00e9");
    update.steam_appid = "44a";
    update.icon = "data:image/jpeg;base64,AAAA";
    cases.push_back({"multi-byte cut, bad id and icon", update, base(std::string(127, 'y') + "\u00e9")});
  }
  {
    auto update = activity_frame("Go");
    update.steam_appid = "";
    cases.push_back({"empty steam id", update, base("Go")});
  }
  // All cases run for the same user in sequence, so each update must replace the whole record. A
  // field merged from an earlier case, such as the first one's artist, would make a later
  // comparison fail.
  for (const auto& [what, update, expected] : cases) {
    gateway::handle_client_message(client.context, model::WsClientMessage(update));
    const auto stored = broker().get_activity(alice);
    ASSERT_TRUE(stored.has_value()) << what;
    EXPECT_EQ(*stored, expected) << what;
  }

  // A name that is blank after trimming makes the whole update ignored, so the activity of the
  // last case, "Go", stays. This check depends on that case remaining last.
  gateway::handle_client_message(client.context, model::WsClientMessage(activity_frame("   ")));
  EXPECT_EQ(broker().get_activity(alice)->name, "Go");
}

TEST_F(ClientFrames, ActivitiesAreAnnouncedToCoMembersUnlessTheSenderLooksOffline) {
  const auto alice = add_user("alice");
  const auto bob = add_user("bob");
  const auto stranger = add_user("stranger");
  add_friendship(bob, alice);
  auto alice_client = register_only(alice);
  auto bob_client = register_only(bob);
  auto stranger_client = register_only(stranger);

  gateway::handle_client_message(alice_client.context, model::WsClientMessage(activity_frame("Chess")));
  ASSERT_EQ(bob_client.frames_of("activity_update").size(), 1u);

  // Looking offline holds back the announcement, not the storing: the broker still takes over
  // "Go".
  broker().set_presence(alice, model::PresenceStatus::offline);
  gateway::handle_client_message(alice_client.context, model::WsClientMessage(activity_frame("Go")));
  EXPECT_TRUE(bob_client.frames().empty());
  EXPECT_EQ(broker().get_activity(alice)->name, "Go");

  gateway::handle_client_message(alice_client.context, model::WsClientMessage(model::ws_client::ActivityClear{}));
  // The second clear finds no activity and announces nothing. The first is announced although
  // alice still looks offline, so friends who saw "Chess" before she went offline can remove it.
  gateway::handle_client_message(alice_client.context, model::WsClientMessage(model::ws_client::ActivityClear{}));
  const auto clears = bob_client.frames_of("activity_clear");
  ASSERT_EQ(clears.size(), 1u);
  EXPECT_EQ(clears[0].at("data").at("user_id").as_string(), alice);
  EXPECT_TRUE(alice_client.frames().empty());
  EXPECT_TRUE(stranger_client.frames().empty());
}

// A play needs a sound of the channel's own server and a sender who is in that channel. The three
// calls below meet both conditions, break the first and break the second.
TEST_F(ClientFrames, SoundboardPlayReachesTheOtherOccupantsOfThatVoiceChannel) {
  const auto alice = add_user("alice");
  const auto bob = add_user("bob");
  const auto carol = add_user("carol");
  const auto dave = add_user("dave");
  const auto server = add_server(alice);
  const auto voice = add_channel(server, "voice", 0, "voice");
  const auto other_voice = add_channel(server, "other", 1, "voice");
  exec("INSERT INTO soundboard_sounds (id, server_id, name, emoji, content_type, created_by, created_at) "
       "VALUES ('clip', '" + server + "', 'Clip', 'x', 'audio/ogg', '" + alice + "', '2024-01-01T00:00:00+00:00')");
  const auto foreign_server = add_server(bob);
  exec("INSERT INTO soundboard_sounds (id, server_id, name, emoji, content_type, created_by, created_at) "
       "VALUES ('foreign-clip', '" + foreign_server + "', 'Clip', 'x', 'audio/ogg', '" + bob +
       "', '2024-01-01T00:00:00+00:00')");
  add_voice_state(alice, server, voice);
  add_voice_state(bob, server, voice);
  add_voice_state(carol, server, voice);
  add_voice_state(dave, server, other_voice);
  auto alice_client = register_only(alice);
  auto bob_client = register_only(bob);
  auto carol_client = register_only(carol);
  auto dave_client = register_only(dave);

  gateway::handle_soundboard_play(state(), alice, voice, "clip");
  gateway::handle_soundboard_play(state(), alice, voice, "foreign-clip");
  // dave is in the other voice channel of the same server, so membership of the server is not
  // enough to play into this one.
  gateway::handle_soundboard_play(state(), dave, voice, "clip");

  const std::string play = R"({"type":"soundboard_play","data":{"user_id":")" + alice +
                           R"(","sound_id":"clip","channel_id":")" + voice + R"("}})";
  for (auto* client : {&bob_client, &carol_client}) {
    const auto frames = client->frames();
    // Exactly one frame each shows that the second and third plays reached nobody.
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(json::serialize(frames[0]), play);
  }
  // The player gets no echo of the sound, and neither sender gets an error for a refused play.
  EXPECT_TRUE(alice_client.frames().empty());
  EXPECT_TRUE(dave_client.frames().empty());
}

TEST(GatewayHelpers, DiagnosticLinesSortEveryObjectsKeysAndAppearOnlyAtTheDebugLevel) {
  ::testing::internal::CaptureStdout();
  voice::log_voice_diag(Clock{}, "ws_authenticated", tovik::json::Object().set("user_id", "u"));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");

  // Has to come after the first call, which must run at the level in force without it to show that
  // nothing is printed.
  const log::ScopedLevel debug(log::Level::debug);
  ::testing::internal::CaptureStdout();
  voice::log_voice_diag(Clock{}, "ws_authenticated", tovik::json::Object().set("user_id", "u").set("ws_conn_id", 7));
  const auto line = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(line.starts_with(R"([VOICE-DIAG] {"data":{"user_id":"u","ws_conn_id":7},"event":"ws_authenticated",)"
                               R"("ts":")"))
      << line;
  // The timestamp carries a UTC offset, and the line ends in a newline.
  EXPECT_TRUE(line.ends_with("+00:00\"}\n")) << line;
}

TEST(GatewayHelpers, AuthFrameMustBeOneWellFormedAuthObject) {
  AppState state;  // no frame below reaches the token check
  // Besides missing parts and wrong types, a repeated key is refused, both in the data and at the
  // top level. JSON parsers commonly keep one of the two values, so repeats need a check of their
  // own.
  for (const char* text : {"", "null", R"({"type":"auth"})", R"({"type":"ping","data":{"token":"t"}})",
                           R"({"type":"auth","data":{"token":5}})", R"({"type":"auth","data":{"token":"a","token":"b"}})",
                           R"({"type":"auth","type":"auth","data":{"token":"t"}})"}) {
    EXPECT_FALSE(gateway::authenticate(state, text)) << text;
  }
}

TEST(GatewayHelpers, OriginMustMatchAnAllowedOriginExactly) {
  AppState state;
  state.cors_origins = {"https://app.example", "http://localhost:1420"};
  EXPECT_TRUE(gateway::origin_allowed(state, "https://app.example"));
  EXPECT_TRUE(gateway::origin_allowed(state, "http://localhost:1420"));
  // Origins are compared byte for byte, so a trailing slash or different letter case is enough to
  // fail.
  EXPECT_FALSE(gateway::origin_allowed(state, "https://app.example/"));
  EXPECT_FALSE(gateway::origin_allowed(state, "HTTPS://APP.EXAMPLE"));
  EXPECT_FALSE(gateway::origin_allowed(state, "https://evil.example"));
  // An origin with bytes outside ASCII is refused even when the list contains exactly the same
  // bytes.
  state.cors_origins.push_back("https://caf\xc3\xa9.example");
  EXPECT_FALSE(gateway::origin_allowed(state, "https://caf\xc3\xa9.example"));
}

}  // namespace
}  // namespace tovik::ws
