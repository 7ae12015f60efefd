/*
 * Plays direct-message calls through the client message handler: starting, accepting, rejecting,
 * ending, failing to connect and losing a connection. A call is held in the broker's registry
 * under its conversation id, so the tests check both the frames each connection gets and whether
 * the registry still has the call. Each test connects its users, discards the frames of those
 * starts and then sends messages in the order a call would produce them.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/json.hpp>

#include "server/gateway/dm_calls.hpp"
#include "server/gateway/client_messages.hpp"
#include "server/gateway/connection.hpp"
#include "server/ws/dm_call_registry.hpp"
#include "tests/support/call_tokens.hpp"
#include "tests/gateway/gateway_fixture.hpp"

namespace tovik::ws {
namespace {

namespace json = boost::json;
namespace client = model::ws_client;

// Each frame must carry a "code" in its data, or the lookup throws. Comparing the result with a
// one-element list checks at once that a single frame came and that its code is right.
std::vector<std::string> codes_of(const std::vector<json::value>& frames) {
  std::vector<std::string> codes;
  for (const auto& frame : frames) codes.emplace_back(frame.at("data").at("code").as_string());
  return codes;
}

// alice and bob are friends with an accepted conversation; carol is a friend of alice's with a
// conversation of their own; dave has a conversation with alice but is no friend of hers.
class DmCalls : public testing::GatewayFixture {
 protected:
  DmCalls() {
    alice = add_user("alice");
    bob = add_user("bob");
    carol = add_user("carol");
    dave = add_user("dave");
    add_friendship(alice, bob);
    add_friendship(alice, carol);
    alice_bob = add_dm(alice, bob);
    alice_carol = add_dm(alice, carol);
    alice_dave = add_dm(alice, dave);
    configure_media();
  }

  void configure_media() {
    settings().livekit_url = "wss://media.example";
    settings().livekit_api_key = "media-key";
    settings().livekit_api_secret = "media-secret";
  }
  // Removing the URL is enough for calls to be refused as voice_not_configured, even with the key
  // and secret still set.
  void unconfigure_media() { settings().livekit_url.reset(); }

  // Calls the handler directly, with no socket or JSON parsing in between, so the replies are
  // already queued when it returns.
  static void send(Client& from, model::WsClientMessage message) {
    gateway::handle_client_message(from.context, message);
  }
  // Empties the queues and drops what they held. Call it after the last connect, since each new
  // connection may also send presence frames to those already there.
  static void quiet(std::initializer_list<Client*> clients) {
    for (auto* c : clients) c->frames();
  }

  std::string alice, bob, carol, dave, alice_bob, alice_carol, alice_dave;
};

TEST_F(DmCalls, StartRefusalsNameTheirReason) {
  // bob and carol are made friends as well, so the block is the sole reason left for refusing this
  // call.
  const std::string blocked = add_dm(bob, carol, "blocked");
  add_friendship(bob, carol);
  auto a = connect(alice, "alice");
  auto b = connect(bob, "bob");
  auto c = connect(carol, "carol");
  auto d = connect(dave, "dave");
  quiet({&a, &b, &c, &d});

  struct Case {
    Client* from;
    std::string dm;
    std::string code;
  };
  // Blocked, foreign and unknown conversations share one code. The missing friendship has its own,
  // and it can only come up for a conversation that the caller may use.
  const std::vector<Case> cases{
      {&a, alice_dave, "not_friends"},                 // an accepted conversation is not a friendship
      {&b, blocked, "dm_channel_not_found"},           // blocked
      {&b, alice_carol, "dm_channel_not_found"},       // not his conversation
      {&a, "no-such-conversation", "dm_channel_not_found"},
  };
  for (const auto& [from, dm, code] : cases) {
    send(*from, client::DmCallStart{dm});
    const auto failed = from->frames_of("dm_call_failed");
    ASSERT_EQ(failed.size(), 1u) << code;
    EXPECT_EQ(failed[0].at("data").at("dm_channel_id").as_string(), dm);
    EXPECT_EQ(failed[0].at("data").at("code").as_string(), code);
  }
  EXPECT_TRUE(b.frames().empty());
  // dave is the callee of the first case and must not have been rung by the refused start.
  EXPECT_TRUE(d.frames().empty());
}

TEST_F(DmCalls, BusyAndOfflineRefusals) {
  auto a = connect(alice, "alice");
  auto b = connect(bob, "bob");
  quiet({&a, &b});

  // carol is offline.
  send(a, client::DmCallStart{alice_carol});
  // The refused start leaves no call behind, otherwise alice would be busy for the one that
  // follows.
  EXPECT_EQ(codes_of(a.frames_of("dm_call_failed")), std::vector<std::string>{"callee_offline"});

  send(a, client::DmCallStart{alice_bob});
  ASSERT_EQ(a.frames_of("dm_call_started").size(), 1u);
  // A second start by either user, and alice calling elsewhere while she rings.
  send(b, client::DmCallStart{alice_bob});
  // bob is already taken up by this very call, yet the answer names the call in progress and not a
  // busy caller, so the conversation is checked before the users.
  EXPECT_EQ(codes_of(b.frames_of("dm_call_failed")), std::vector<std::string>{"call_already_in_progress"});
  // carol connects only now, because the first check needed her offline and the next ones need her
  // reachable. Otherwise callee_offline could hide the busy codes.
  auto c = connect(carol, "carol");
  quiet({&c});
  send(a, client::DmCallStart{alice_carol});
  EXPECT_EQ(codes_of(a.frames_of("dm_call_failed")), std::vector<std::string>{"caller_busy"});
  send(c, client::DmCallStart{alice_carol});
  // alice counts as busy in both roles, as caller above and as callee here, although her call to
  // bob is still ringing.
  EXPECT_EQ(codes_of(c.frames_of("dm_call_failed")), std::vector<std::string>{"callee_busy"});
}

TEST_F(DmCalls, StartRingsEveryCalleeConnectionAndAnswersTheCallingOne) {
  // A pending conversation between friends may be called.
  const std::string pending = add_dm(bob, carol, "pending");
  // The fixture makes no friendship between bob and carol, and without one the call would be
  // refused as not_friends.
  add_friendship(carol, bob);
  auto b1 = connect(bob, "bob");
  auto b2 = connect(bob, "bob");
  auto c1 = connect(carol, "carol");
  auto c2 = connect(carol, "carol");
  quiet({&b1, &b2, &c1, &c2});

  send(c1, client::DmCallStart{pending});
  for (auto* callee : {&b1, &b2}) {
    const auto incoming = callee->frames_of("dm_call_incoming");
    ASSERT_EQ(incoming.size(), 1u);
    EXPECT_EQ(incoming[0].at("data").at("dm_channel_id").as_string(), pending);
    EXPECT_EQ(incoming[0].at("data").at("caller").at("id").as_string(), carol);
    EXPECT_EQ(incoming[0].at("data").at("caller").at("username").as_string(), "carol");
  }
  EXPECT_EQ(c1.frames_of("dm_call_started").size(), 1u);
  // carol's other connection is not told, since the call belongs to the connection that started
  // it.
  EXPECT_TRUE(c2.frames().empty());
}

// Walks one call through its states: no call, ringing, active. Each state has its own refusal, and
// the caller cannot accept her own call.
TEST_F(DmCalls, AcceptRefusals) {
  auto a = connect(alice, "alice");
  auto b = connect(bob, "bob");
  quiet({&a, &b});

  send(b, client::DmCallAccept{alice_bob});
  EXPECT_EQ(codes_of(b.frames_of("dm_call_failed")), std::vector<std::string>{"no_pending_call"});
  send(a, client::DmCallStart{alice_bob});
  quiet({&a, &b});
  send(a, client::DmCallAccept{alice_bob});
  EXPECT_EQ(codes_of(a.frames_of("dm_call_failed")), std::vector<std::string>{"not_authorized"});
  send(b, client::DmCallAccept{alice_bob});
  quiet({&a, &b});
  send(b, client::DmCallAccept{alice_bob});
  EXPECT_EQ(codes_of(b.frames_of("dm_call_failed")), std::vector<std::string>{"call_already_active"});
  // A repeated accept is answered to bob alone and does not disturb alice's running call.
  EXPECT_TRUE(a.frames().empty());
}

TEST_F(DmCalls, AcceptGivesBothTheSameRoomAndKeyWithTheirOwnIdentities) {
  auto a = connect(alice, "alice");
  auto b = connect(bob, "bob");
  quiet({&a, &b});
  send(a, client::DmCallStart{alice_bob});
  quiet({&a, &b});
  send(b, client::DmCallAccept{alice_bob});

  const auto for_alice = a.frames_of("dm_call_accepted");
  const auto for_bob = b.frames_of("dm_call_accepted");
  ASSERT_EQ(for_alice.size(), 1u);
  ASSERT_EQ(for_bob.size(), 1u);
  // Both sides must land in the room "dm:" plus the conversation id, each under their own user id.
  test::expect_same_room_own_identities(for_alice[0].at("data").as_object(), for_bob[0].at("data").as_object(), alice,
                                        bob, "dm:" + alice_bob);
  const auto call = broker().dm_calls().get(alice_bob);
  // The lookup result is tested before it is dereferenced twice, once for the result and once for
  // the call it points to.
  ASSERT_TRUE(call);
  EXPECT_TRUE((*call)->accepted);
}

TEST_F(DmCalls, StartWithoutAMediaServerIsRefusedAtOnceAndRingsNobody) {
  unconfigure_media();
  auto a = connect(alice, "alice");
  auto b = connect(bob, "bob");
  quiet({&a, &b});
  send(a, client::DmCallStart{alice_bob});
  EXPECT_EQ(codes_of(a.frames_of("dm_call_failed")), std::vector<std::string>{"voice_not_configured"});
  EXPECT_TRUE(a.frames_of("dm_call_started").empty());
  EXPECT_TRUE(b.frames().empty());
  // The media settings are checked before the call is registered, so alice stays free for another
  // call.
  EXPECT_FALSE(broker().dm_calls().get(alice_bob));
}

TEST_F(DmCalls, AcceptWithoutAMediaServerEndsTheCallForBoth) {
  auto a = connect(alice, "alice");
  auto b = connect(bob, "bob");
  quiet({&a, &b});
  send(a, client::DmCallStart{alice_bob});
  quiet({&a, &b});
  // The settings must go after the start and before the accept. Any earlier, the start itself
  // would be refused, as in the test above.
  unconfigure_media();
  send(b, client::DmCallAccept{alice_bob});
  EXPECT_EQ(codes_of(a.frames_of("dm_call_failed")), std::vector<std::string>{"voice_not_configured"});
  EXPECT_EQ(codes_of(b.frames_of("dm_call_failed")), std::vector<std::string>{"voice_not_configured"});
  // A call that cannot get a room is removed and not left ringing, and both users are told why.
  EXPECT_FALSE(broker().dm_calls().get(alice_bob));
}

TEST_F(DmCalls, RejectEndAndConnectFailure) {
  auto a = connect(alice, "alice");
  auto b1 = connect(bob, "bob");
  auto b2 = connect(bob, "bob");
  auto c = connect(carol, "carol");
  quiet({&a, &b1, &b2, &c});

  // The caller withdraws a ringing call: every connection of the callee hears of it.
  send(a, client::DmCallStart{alice_bob});
  quiet({&a, &b1, &b2});
  // A reject from the caller withdraws her own ringing call. She gets no frame back for it.
  send(a, client::DmCallReject{alice_bob});
  EXPECT_EQ(b1.frames_of("dm_call_rejected").size(), 1u);
  EXPECT_EQ(b2.frames_of("dm_call_rejected").size(), 1u);
  EXPECT_TRUE(a.frames().empty());
  EXPECT_FALSE(broker().dm_calls().get(alice_bob));

  // An active call ignores a reject, refuses strangers and ends on "dm_call_end" for the other one.
  send(a, client::DmCallStart{alice_bob});
  // Accepting ties the call to b2, which decides who hears of its end further down.
  send(b2, client::DmCallAccept{alice_bob});
  quiet({&a, &b1, &b2});
  send(b2, client::DmCallReject{alice_bob});
  // A reject counts only while a call rings. The active call stays in the registry.
  EXPECT_TRUE(broker().dm_calls().get(alice_bob));
  send(c, client::DmCallEnd{alice_bob});
  // An end from an outsider is answered with a general error frame, while a reported connection
  // failure gets a dm_call_failed with a code.
  const auto error = c.frames_of("error");
  ASSERT_EQ(error.size(), 1u);
  EXPECT_EQ(error[0].at("data").at("message").as_string(), "Not authorized for this call");
  send(c, client::DmCallConnectFailed{alice_bob, "ice"});
  EXPECT_EQ(codes_of(c.frames_of("dm_call_failed")), std::vector<std::string>{"not_authorized"});
  send(a, client::DmCallEnd{alice_bob});
  EXPECT_EQ(b2.frames_of("dm_call_ended").size(), 1u);  // the accepting connection only
  EXPECT_TRUE(b1.frames().empty());
  EXPECT_TRUE(a.frames().empty());

  // A media failure reported while ringing ends it for both, the ringing callee on all connections.
  send(a, client::DmCallStart{alice_bob});
  quiet({&a, &b1, &b2});
  send(a, client::DmCallConnectFailed{alice_bob, "timeout"});
  // Both sides get the fixed code peer_connect_failed, not the "timeout" that alice reported.
  EXPECT_EQ(codes_of(a.frames_of("dm_call_failed")), std::vector<std::string>{"peer_connect_failed"});
  EXPECT_EQ(codes_of(b1.frames_of("dm_call_failed")), std::vector<std::string>{"peer_connect_failed"});
  EXPECT_EQ(codes_of(b2.frames_of("dm_call_failed")), std::vector<std::string>{"peer_connect_failed"});
  EXPECT_FALSE(broker().dm_calls().get(alice_bob));
}

TEST_F(DmCalls, AnEndedConnectionHandsItsRepliesToTheUsersOthers) {
  auto a1 = connect(alice, "alice");
  auto a2 = connect(alice, "alice");
  auto b = connect(bob, "bob");
  quiet({&a1, &a2, &b});
  send(a1, client::DmCallStart{alice_bob});
  { const FrameReceiver writer_gone = std::move(a1.receiver); }  // its writer ended: the queue is closed
  // Tests false because alice's second connection remains, so the ringing call must survive the
  // loss of the connection that started it.
  ASSERT_FALSE(gateway::end_connection(a1.context, "stream_end"));
  quiet({&a2, &b});

  send(b, client::DmCallAccept{alice_bob});
  // The accept would normally go to the calling connection. With that one gone, it has to reach
  // alice's remaining one, or she could never join the call that bob accepted.
  EXPECT_EQ(a2.frames_of("dm_call_accepted").size(), 1u);
}

TEST_F(DmCalls, TheLastConnectionLeavingEndsItsCalls) {
  auto a = connect(alice, "alice");
  auto b = connect(bob, "bob");
  quiet({&a, &b});
  send(a, client::DmCallStart{alice_bob});
  quiet({&a, &b});

  ASSERT_TRUE(gateway::end_connection(a.context, "stream_end"));
  // The call was still ringing, yet bob gets dm_call_ended and not a rejection. Without this
  // clean-up he would stay busy with a caller who is gone.
  EXPECT_EQ(b.frames_of("dm_call_ended").size(), 1u);
  EXPECT_FALSE(broker().dm_calls().get(alice_bob));
}

}  // namespace
}  // namespace tovik::ws
