/*
 * Drives voice channels through live gateway connections and HTTP routes, and checks which users
 * get which frames, in what order, and what remains in voice_states. SetUp builds the users,
 * channels and view rights; a test then connects clients, joins through join() and compares frames
 * with the row read by voice_channel_of. Sending a frame does not wait for its effect, so tests
 * first wait for a resulting frame or log line and then read the database. The Settings parameter
 * chooses between a configured media server with a short grace period and one whose secret is
 * blank.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "tests/integration/gateway_suite.hpp"

namespace tovik::test {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// A media server configured, and a grace period short enough to watch (the housekeeping sweep keeps
// its shipped period, so only the grace clean-up removes states here).
struct MediaAndShortGrace {
  // The same duration stands in `timings` as text for the server; change both together.
  static constexpr auto grace = 400ms;
  static constexpr std::string_view timings = "grace_period=400ms";
  static EnvList extra_env() {
    return {{"LIVEKIT_URL", "wss://media.example"}, {"LIVEKIT_API_KEY", "media-key"},
            {"LIVEKIT_API_SECRET", "media-secret"}};
  }
};
// The media secret set but blank.
struct BlankMediaSecret {
  static constexpr std::string_view timings = "";
  static EnvList extra_env() {
    // The secret is a single space, not an absent variable. The last test expects the server to
    // report it as set but empty and to treat voice as unconfigured.
    return {{"LIVEKIT_URL", "wss://media.example"}, {"LIVEKIT_API_KEY", "media-key"}, {"LIVEKIT_API_SECRET", " "}};
  }
};

// A server with a voice channel that only the role "crew" may view: alice and bob hold it, dave
// (a member too) does not; carol belongs to another server.
template <class Settings>
class VoiceSuite : public GatewaySuite<Settings> {
 protected:
  using Base = GatewaySuite<Settings>;
  using User = typename Base::User;

  // Order matters: users come before the server that lists them as members, and the server before
  // its channels, role and overrides, because those rows use the ids created earlier.
  void SetUp() override {
    owner = Base::add_user("owner");
    alice = Base::add_user("alice");
    bob = Base::add_user("bob");
    dave = Base::add_user("dave");
    carol = Base::add_user("carol");
    home = Base::add_server(owner, {alice, bob, dave});
    // The returned server is not kept. It exists so that carol is a valid, connected user who
    // shares no server with the others.
    Base::add_server(carol, {});
    lounge = Base::add_channel(home, "lounge", "voice");
    deck = Base::add_channel(home, "deck", "voice");
    const std::string crew = new_id();
    // The role carries no permissions of its own ('0'), so what sets its holders apart is the
    // channel override below.
    Base::exec("INSERT INTO roles (id, server_id, name, permissions, position, is_default, created_at) "
               "VALUES (?, ?, 'crew', '0', 1, 0, '2024-01-01T00:00:00+00:00')",
               {crew, home.id});
    for (const auto& member : {alice, bob}) {
      Base::exec("INSERT INTO member_roles (user_id, server_id, role_id) VALUES (?, ?, ?)",
                 {member.id, home.id, crew});
    }
    // The default role is denied bit 1 and crew is allowed it. Alice and bob have both roles, and
    // the allow prevails; dave has just the default role, so the deny stands. Both channels get
    // the same pair, so a move between them does not change who may watch.
    for (const auto& channel : {lounge, deck}) {
      Base::exec("INSERT INTO channel_overrides (channel_id, role_id, allow, deny) VALUES (?, ?, '0', '1')",
                 {channel, home.default_role});
      Base::exec("INSERT INTO channel_overrides (channel_id, role_id, allow, deny) VALUES (?, ?, '1', '0')",
                 {channel, crew});
    }
  }

  // Returns once the frame is sent. Wait for voice_token, voice_state_update or error before
  // relying on the result.
  static void join(GatewayClient& client, const std::string& channel_id) {
    client.send("voice_join", json::object{{"channel_id", channel_id}});
  }

  static std::vector<std::string> drained_types(GatewayClient& client) { return types_of(client.drain()); }

  // A missing row and a row without a channel both become an empty string, so tests compare with
  // "" to say that the user is in no channel.
  std::string voice_channel_of(const User& user) {
    auto row = Base::db().template query_optional<std::string>("SELECT channel_id FROM voice_states WHERE user_id = ?",
                                                               user.id);
    return row && *row ? **row : std::string();
  }

  User owner, alice, bob, dave, carol;
  typename Base::Server home;
  std::string lounge, deck;
};

using VoiceGateway = VoiceSuite<MediaAndShortGrace>;
using VoiceGatewayUnconfigured = VoiceSuite<BlankMediaSecret>;

TEST_F(VoiceGateway, JoinAndMuteReachEveryViewerConnectionAndNobodyElse) {
  auto alice_1 = connect(alice);
  auto alice_2 = connect(alice);
  auto bob_client = connect(bob);
  auto dave_client = connect(dave);
  auto carol_client = connect(carol);
  // Clears what connecting itself produced. The strict next() calls and the empty-drain checks
  // below would otherwise trip over those frames.
  for (auto* client : {&alice_1, &alice_2, &bob_client, &dave_client, &carol_client}) (*client)->drain(200ms);

  join(*alice_1, lounge);
  // next() takes the frames as they come, which fixes the order on both of alice's connections:
  // first the token, then the state update. The connection that did not ask gets both as well.
  for (auto* client : {&alice_1, &alice_2}) {
    const auto token = (*client)->next();
    ASSERT_TRUE(token);
    EXPECT_EQ(token->at("type").as_string(), "voice_token");
    EXPECT_EQ(token->at("data").at("url").as_string(), "wss://media.example");
    EXPECT_EQ(token->at("data").at("e2ee_key").as_string().size(), 64u);
    const auto update = (*client)->next();
    ASSERT_TRUE(update);
    EXPECT_EQ(update->at("type").as_string(), "voice_state_update");
  }
  const auto seen = bob_client->next_of("voice_state_update");
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->at("data").at("user_id").as_string(), alice.id);
  EXPECT_EQ(seen->at("data").at("channel_id").as_string(), lounge);

  // Sent from the second connection although the first one joined: the voice state belongs to the
  // user, not to the connection that created it.
  alice_2->send("voice_state_update", json::object{{"self_mute", true}, {"self_deaf", true}});
  for (auto* client : {&alice_1, &alice_2, &bob_client}) {
    const auto update = (*client)->next_of("voice_state_update");
    ASSERT_TRUE(update);
    EXPECT_TRUE(update->at("data").at("self_mute").as_bool());
    EXPECT_TRUE(update->at("data").at("self_deaf").as_bool());
  }
  // Those who may not view the channel learn nothing about it.
  EXPECT_TRUE(dave_client->drain().empty());
  // These checks come after the viewers have received both updates, so a frame wrongly addressed
  // to dave or carol has had its occasion to be sent.
  EXPECT_TRUE(carol_client->drain().empty());
}

TEST_F(VoiceGateway, MoveToAnotherChannelAndModeratorMovesGiveTheirFramesInOrder) {
  auto alice_client = connect(alice);
  auto bob_client = connect(bob);
  join(*alice_client, lounge);
  // Seeing the join through bob proves that alice is in the lounge before her stream is announced
  // for that channel.
  ASSERT_TRUE(bob_client->next_of("voice_state_update"));
  const auto posted = server->post_json("/api/v1/stream-presence", R"({"channel_id":")" + lounge + R"("})",
                                        Base::bearer(alice));
  EXPECT_EQ(posted.status, 204) << posted.body;
  ASSERT_TRUE(bob_client->next_of("stream_presence_update"));
  // Removes the frames of the first join and of the stream, so that the exact lists below contain
  // the move alone.
  alice_client->drain(200ms);

  join(*alice_client, deck);
  // The old channel is cleared, stream included, before the new state appears; a viewer never sees
  // alice in two channels. Alice gets the same sequence with her token placed just before the new
  // state.
  EXPECT_EQ(drained_types(*bob_client),
            (std::vector<std::string>{"voice_state_remove", "stream_presence_remove", "voice_state_update"}));
  EXPECT_EQ(drained_types(*alice_client), (std::vector<std::string>{"voice_state_remove", "stream_presence_remove",
                                                                    "voice_token", "voice_state_update"}));

  // The owner sends her back; her client follows with its own join.
  const auto moved = server->post_json("/api/v1/servers/" + home.id + "/voice/move",
                                       R"({"user_id":")" + alice.id + R"(","channel_id":")" + lounge + R"("})",
                                       Base::bearer(owner));
  EXPECT_EQ(moved.status, 204) << moved.body;
  const auto order = alice_client->next();
  ASSERT_TRUE(order);
  // The whole frame is compared as text, so an added field or a changed field order fails here
  // too.
  EXPECT_EQ(json::serialize(*order), R"({"type":"voice_force_move","data":{"server_id":")" + home.id +
                                         R"(","channel_id":")" + lounge + R"("}})");
  EXPECT_EQ(voice_channel_of(alice), deck) << "a move changes nothing until the client joins";
  join(*alice_client, lounge);
  // Bob's frame shows that the server has handled the join; reading the row right after join()
  // could still find the deck.
  ASSERT_TRUE(bob_client->next_of("voice_state_update"));
  EXPECT_EQ(voice_channel_of(alice), lounge);
}

TEST_F(VoiceGateway, DisconnectionRemovesTheStateAfterTheGraceUnlessTheUserIsBack) {
  auto bob_client = connect(bob);
  auto alice_client = connect(alice);
  join(*alice_client, lounge);
  // The join has to be complete before the connection closes, or there might be no state for the
  // grace period to protect.
  ASSERT_TRUE(bob_client->next_of("voice_state_update"));

  // The server's output is read on another thread: waits until a diagnostic line is there.
  const auto logged = [&](const std::string& text) {
    // At most 250 waits of 20 ms, about five seconds. The search after the loop also catches a
    // line that arrived during the last wait.
    for (int i = 0; i < 250 && server->output().find(text) == std::string::npos; ++i) std::this_thread::sleep_for(20ms);
    return server->output().find(text) != std::string::npos;
  };

  // Back within the grace period: the state stays. The clean-up at the grace's end says it
  // skipped; nothing was announced before it.
  alice_client->close();
  // The new connection must be up within the 400 ms grace period, so nothing slow belongs between
  // the close and this line.
  alice_client = connect(alice);
  // Waiting for this line makes the next check meaningful: it shows that the clean-up has run and
  // chosen to skip. Without it, the row might still be there simply because the grace period had
  // not ended.
  EXPECT_TRUE(logged(R"("reason":"reconnected_within_grace","user_id":")" + alice.id)) << server->output();
  EXPECT_EQ(voice_channel_of(alice), lounge);
  for (const auto& type : types_of(bob_client->frames_until_pong())) EXPECT_NE(type, "voice_state_remove");

  // Gone for good: removed, and the viewers are told.
  alice_client->close();
  // Five seconds leave a slow machine ample time beyond the 400 ms grace period.
  const auto removed = bob_client->next_of("voice_state_remove", 5s);
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->at("data").at("user_id").as_string(), alice.id);
  EXPECT_EQ(voice_channel_of(alice), "");
  // The diagnostic line follows the announcement.
  const std::string cleanup = R"("reason":"ws_last_connection_cleanup_after_grace","rows_deleted":1,"server_id":")" +
                              home.id + R"(","user_id":")" + alice.id;
  EXPECT_TRUE(logged(cleanup)) << server->output();
}

TEST_F(VoiceGateway, StreamPresenceAppearsAndDisappearsForViewersOnly) {
  auto alice_client = connect(alice);
  auto bob_client = connect(bob);
  auto dave_client = connect(dave);
  join(*alice_client, lounge);
  ASSERT_TRUE(bob_client->next_of("voice_state_update"));
  // Emptied before the stream is posted, so the single check at the end covers both its appearance
  // and its withdrawal.
  dave_client->drain(200ms);

  const auto posted = server->post_json(
      "/api/v1/stream-presence", R"({"channel_id":")" + lounge + R"(","source_title":"Slides","share_mode":"smooth"})",
      Base::bearer(alice));
  EXPECT_EQ(posted.status, 204);
  const auto shown = bob_client->next_of("stream_presence_update");
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->at("data").at("source_title").as_string(), "Slides");
  // The request left source_app out; viewers still receive the field, as null.
  EXPECT_TRUE(shown->at("data").at("source_app").is_null());

  // The request names no channel. The removal frame does, so the server takes the lounge from what
  // it stored for alice.
  const auto withdrawn = server->request("DELETE", "/api/v1/stream-presence", {}, Base::bearer(alice));
  EXPECT_EQ(withdrawn.status, 204);
  const auto gone = bob_client->next_of("stream_presence_remove");
  ASSERT_TRUE(gone);
  EXPECT_EQ(json::serialize(gone->at("data")), R"({"user_id":")" + alice.id + R"(","channel_id":")" + lounge + R"("})");
  EXPECT_TRUE(dave_client->drain().empty());
}

TEST_F(VoiceGatewayUnconfigured, EveryVoiceFrameAndRouteAnswersItsNotConfiguredText) {
  auto alice_client = connect(alice);
  alice_client->drain(200ms);
  join(*alice_client, lounge);
  const auto error = alice_client->next_of("error");
  ASSERT_TRUE(error);
  EXPECT_EQ(error->at("data").at("message").as_string(), "Voice is not configured");
  // The refused join must leave no state behind, or alice would appear in a channel she cannot
  // talk in.
  EXPECT_EQ(voice_channel_of(alice), "");

  // The routes answer "Voice not configured" while the gateway frame says "Voice is not
  // configured". The two texts differ on purpose in these checks, so do not merge them into one
  // constant.
  for (const auto* path : {"/api/v1/voice/token", "/api/v1/voice/preview-token", "/api/v1/voice/screen-share-token"}) {
    const auto answer = server->post_json(path, R"({"channel_id":")" + lounge + R"("})", Base::bearer(alice));
    EXPECT_EQ(answer.status, 503) << path;
    EXPECT_EQ(answer.body, R"({"error":"Voice not configured"})") << path;
  }
  EXPECT_NE(server->output().find("Voice is not configured: LIVEKIT_API_SECRET set but empty"), std::string::npos);
}

}  // namespace
}  // namespace tovik::test
