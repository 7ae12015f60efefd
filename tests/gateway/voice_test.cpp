/*
 * Checks what happens to stored voice states and to each connection's frames when clients join,
 * move, mute and leave voice channels. Messages go directly into the gateway's handler on the
 * test's thread, and the test then reads the database row, the queued frames and, in some cases,
 * the diagnostics captured from standard output. Reading frames empties a connection's queue, so
 * each scenario drains the queues after its set-up and again between steps; without that, frames
 * of an earlier step would fail the next comparison. Frame types are compared as whole ordered
 * lists, so an extra, missing or swapped frame fails too.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "server/base/e2ee.hpp"
#include "server/gateway/client_messages.hpp"
#include "server/voice/media.hpp"
#include "tests/gateway/gateway_fixture.hpp"

namespace tovik::ws {
namespace {

namespace json = boost::json;
namespace client = model::ws_client;

// Keeps arrival order and duplicates, which lets callers check sequence and count in one
// comparison. A frame without a string "type" throws and fails the test.
std::vector<std::string> types_of(const std::vector<json::value>& frames) {
  std::vector<std::string> types;
  for (const auto& frame : frames) types.emplace_back(frame.at("type").as_string());
  return types;
}

// One server with two voice channels everybody sees, a voice channel only the owner sees, a text
// channel, and a second server with a voice channel of its own.
//   owner   owns s
//   alice   member of s (two connections)
//   bob     member of s
//   carol   member of the other server only
class Voice : public testing::GatewayFixture {
 protected:
  Voice() {
    // With all three media settings present a join can issue a token. They are set before any
    // connection opens, and the refusal test later changes the secret.
    settings().livekit_url = "wss://media.example";
    settings().livekit_api_key = "media-key";
    settings().livekit_api_secret = "media-secret";
    // Users come first because servers and memberships refer to their ids.
    owner = add_user("owner");
    alice = add_user("alice");
    bob = add_user("bob");
    carol = add_user("carol");
    server = add_server(owner);
    add_member(server, alice);
    add_member(server, bob);
    lobby = add_channel(server, "lobby", 0, "voice");
    stage = add_channel(server, "stage", 1, "voice");
    hidden = add_channel(server, "hidden", 2, "voice");
    // Members get the view permission from the default role and lose it again through this
    // override; the owner can still join, as the first test shows.
    set_override(hidden, default_role(server), 0, 1);
    text = add_channel(server, "text", 3);
    // add_server makes carol a member as well, so she has a server and a voice channel but nothing
    // in common with the others.
    other_server = add_server(carol);
    other_voice = add_channel(other_server, "elsewhere", 0, "voice");
  }

  // Drops what the connections received so far (start-up snapshots, each other's presence).
  static void quiet(std::initializer_list<Client*> clients) {
    // The returned frames are thrown away; the call is made for its effect of emptying the queue.
    for (auto* client : clients) client->frames();
  }

  static void send(Client& from, model::WsClientMessage message) {
    gateway::handle_client_message(from.context, message);
  }
  static void join(Client& from, const std::string& channel_id) {
    send(from, client::VoiceJoin{channel_id, std::nullopt});
  }

  std::optional<std::tuple<std::string, bool, bool, std::string>> row_of(const std::string& user_id) {
    // A failed query is recorded as a test failure before it turns into an empty result, so a
    // check that no row exists cannot pass silently on a database error.
    auto row = pool().query_optional<std::string, bool, bool, std::string>(
        "SELECT channel_id, self_mute, self_deaf, joined_at FROM voice_states WHERE user_id = ?", user_id);
    EXPECT_TRUE(row);
    return row ? *row : std::nullopt;
  }

  // The row is written under the fixture's main server, so the channel passed in has to belong to
  // that server.
  void add_stream(const std::string& user_id, const std::string& channel_id) {
    ASSERT_TRUE(pool().execute("INSERT INTO stream_states (user_id, server_id, channel_id, started_at) "
                               "VALUES (?, ?, ?, '2024-01-01T00:00:00+00:00')",
                               user_id, server, channel_id));
  }

  std::string owner, alice, bob, carol, server, lobby, stage, hidden, text, other_server, other_voice;
};

TEST_F(Voice, JoinTokensEveryConnectionOfTheJoinerAndTellsOnlyTheChannelsViewers) {
  // The connection's name differs from the stored user name "alice" so that the expected payload
  // shows where each field comes from: username follows the connection, while display_name reads
  // "alice".
  auto alice_1 = connect(alice, "alice_token_name");
  auto alice_2 = connect(alice, "alice_token_name");
  auto bob_client = connect(bob, "bob");
  auto carol_client = connect(carol, "carol");
  auto owner_client = connect(owner, "owner");
  // Runs once everybody is connected, because a later connection can add presence frames to the
  // queues of earlier ones.
  quiet({&alice_1, &alice_2, &bob_client, &carol_client, &owner_client});

  // One connection sends the join, yet both of alice's connections are expected to receive the
  // token.
  join(alice_1, lobby);

  const auto stored = row_of(alice);
  ASSERT_TRUE(stored);
  EXPECT_EQ(std::get<0>(*stored), lobby);
  EXPECT_FALSE(std::get<1>(*stored));
  EXPECT_FALSE(std::get<2>(*stored));
  for (auto* connection : {&alice_1, &alice_2}) {
    const auto frames = connection->frames();
    // Fatal on mismatch, since the lines below index into the list. The token has to arrive before
    // the state update.
    ASSERT_EQ(types_of(frames), (std::vector<std::string>{"voice_token", "voice_state_update"}));
    const auto& token = frames[0].at("data").as_object();
    EXPECT_EQ(token.at("url").as_string(), "wss://media.example");
    // The key is derived from the server secret and the room name, so the expected value is
    // recomputed from the same inputs instead of being written out.
    EXPECT_EQ(token.at("e2ee_key").as_string(),
              e2ee::room_media_key(state().jwt_secret, voice::server_voice_room(server, lobby)));
    // The fixture sets no ICE servers, and the member is then left out altogether rather than sent
    // as null or an empty list.
    EXPECT_FALSE(token.contains("ice_servers"));
  }
  const auto bob_frames = bob_client.frames();
  ASSERT_EQ(types_of(bob_frames), std::vector<std::string>{"voice_state_update"});
  // Comparing serialized text pins the order of the members as well as their values, and catches
  // additional ones. The join time varies from run to run, so it is taken from the stored row.
  EXPECT_EQ(json::serialize(bob_frames[0].at("data")),
            R"({"user_id":")" + alice + R"(","channel_id":")" + lobby + R"(","server_id":")" + server +
                R"(","self_mute":false,"self_deaf":false,"username":"alice_token_name","display_name":"alice",)"
                R"("avatar":null,"joined_at":")" + std::get<3>(*stored) + R"("})");
  EXPECT_EQ(types_of(owner_client.frames()), std::vector<std::string>{"voice_state_update"});
  EXPECT_TRUE(carol_client.frames().empty());

  // A channel the members may not view: only its viewers (here the owner himself) hear of it.
  join(owner_client, hidden);
  EXPECT_EQ(types_of(owner_client.frames()), (std::vector<std::string>{"voice_token", "voice_state_update"}));
  EXPECT_TRUE(alice_1.frames().empty());
  EXPECT_TRUE(bob_client.frames().empty());
}

TEST_F(Voice, RefusedJoinsAnswerEveryConnectionAndChangeNothing) {
  struct Case {
    std::string label;
    std::string channel;
    std::optional<std::string> secret;  // the media secret for this case
    std::string error;
    std::string reason;
  };
  // An unknown id and a channel of another server give the same answer, so the reply does not tell
  // a client that the channel exists. The last case breaks two rules at once, a text channel and
  // an unset secret, and expects the channel error, which fixes the order of the checks.
  const Case cases[] = {
      {"text channel", text, "media-secret", "Not a voice channel", "not_voice_channel"},
      {"unknown id", "no-such-channel", "media-secret", "Channel not found or not authorized",
       "channel_not_found_or_not_authorized"},
      {"another server", other_voice, "media-secret", "Channel not found or not authorized",
       "channel_not_found_or_not_authorized"},
      {"hidden channel", hidden, "media-secret", "Not authorized for this voice channel",
       "missing_view_channel_permission"},
      {"secret unset", lobby, std::nullopt, "Voice is not configured", "token_issue_failed"},
      {"secret blank", lobby, "  ", "Voice is not configured", "token_issue_failed"},
      {"checks come first", text, std::nullopt, "Not a voice channel", "not_voice_channel"},
  };
  auto alice_1 = connect(alice, "alice");
  auto alice_2 = connect(alice, "alice");
  auto bob_client = connect(bob, "bob");
  quiet({&alice_1, &alice_2, &bob_client});
  for (const auto& c : cases) {
    // The open connections point to the same state object, so the new secret applies to them
    // without reconnecting.
    settings().livekit_api_secret = c.secret;
    ::testing::internal::CaptureStdout();
    join(alice_1, c.channel);
    // Capture starts afresh for each case, so a reason logged by an earlier case cannot satisfy
    // the search for this one.
    const auto diag = ::testing::internal::GetCapturedStdout();
    for (auto* connection : {&alice_1, &alice_2}) {
      const auto frames = connection->frames();
      ASSERT_EQ(types_of(frames), std::vector<std::string>{"error"}) << c.label;
      EXPECT_EQ(frames[0].at("data").at("message").as_string(), c.error) << c.label;
    }
    // A refusal is the joiner's own business: other members of the server get neither the error
    // nor a state update.
    EXPECT_TRUE(bob_client.frames().empty()) << c.label;
    // No row may be left behind even where the refusal comes from issuing the token, after the
    // channel itself was accepted.
    EXPECT_FALSE(row_of(alice)) << c.label;
    // The request is logged for refused joins too. The reason code is looked up in the log because
    // the error frame is checked for its readable message.
    EXPECT_NE(diag.find(R"("event":"voice_join_requested")"), std::string::npos) << c.label;
    EXPECT_NE(diag.find(R"("reason":")" + c.reason + "\""), std::string::npos) << c.label << diag;
  }
}

TEST_F(Voice, RejoinKeepsTheFlagsAndAMoveAnnouncesTheOldChannelFirst) {
  auto alice_client = connect(alice, "alice");
  auto bob_client = connect(bob, "bob");
  join(alice_client, lobby);
  // Sets mute but not deafen, so the row differs from a fresh one and the test can tell kept flags
  // from reset ones.
  send(alice_client, client::VoiceStateUpdate{true, false});
  const auto first = row_of(alice);
  ASSERT_TRUE(first);
  alice_client.frames();
  bob_client.frames();

  join(alice_client, lobby);
  const auto rejoined = row_of(alice);
  ASSERT_TRUE(rejoined);
  EXPECT_TRUE(std::get<1>(*rejoined)) << "flags stay";
  EXPECT_EQ(types_of(alice_client.frames()), (std::vector<std::string>{"voice_token", "voice_state_update"}));
  const auto bob_frames = bob_client.frames();
  // Joining the channel one is already in counts as a refresh: bob sees an update without a
  // preceding removal.
  ASSERT_EQ(types_of(bob_frames), std::vector<std::string>{"voice_state_update"});
  EXPECT_TRUE(bob_frames[0].at("data").at("self_mute").as_bool());
  // Compared with the row read after the rejoin, so the announced time must be the one now stored.
  EXPECT_EQ(bob_frames[0].at("data").at("joined_at").as_string(), std::get<3>(*rejoined));

  // Gives the move a running stream to end; the count below must then drop from 1 to 0.
  add_stream(alice, lobby);
  join(alice_client, stage);
  const auto moved = row_of(alice);
  ASSERT_TRUE(moved);
  EXPECT_EQ(std::get<0>(*moved), stage);
  EXPECT_FALSE(std::get<1>(*moved)) << "a move resets the flags";
  // The fallback of -1 keeps a failed query from looking like an empty table.
  EXPECT_EQ(pool().query_one<std::int64_t>("SELECT COUNT(*) FROM stream_states").value_or(-1), 0);
  // Everything about the old channel comes before the new token and state. Bob's list further down
  // is the same without the token, which goes to the user who moved.
  EXPECT_EQ(types_of(alice_client.frames()), (std::vector<std::string>{"voice_state_remove", "stream_presence_remove",
                                                                       "voice_token", "voice_state_update"}));
  const auto seen = bob_client.frames();
  ASSERT_EQ(types_of(seen),
            (std::vector<std::string>{"voice_state_remove", "stream_presence_remove", "voice_state_update"}));
  // The removal names the channel that was left, not the one being joined.
  EXPECT_EQ(json::serialize(seen[0].at("data")), R"({"user_id":")" + alice + R"(","channel_id":")" + lobby + R"("})");
  EXPECT_EQ(seen[2].at("data").at("channel_id").as_string(), stage);
}

TEST_F(Voice, RejoinWhoseStateVanishedJoinsAfresh) {
  auto alice_client = connect(alice, "alice");
  join(alice_client, lobby);
  // Mute has to be on for the trigger below to tell the two writes apart. A refresh keeps the
  // flag, 1 to 1, and is ignored without an error, so it reports no changed row; a reset goes from
  // 1 to 0 and passes. Starting from 0, the reset would be swallowed as well.
  send(alice_client, client::VoiceStateUpdate{true, true});
  alice_client.frames();
  // The refresh of the rejoin changes no row, as when the state is deleted between its read and its
  // refresh; only a write that resets the flags gets through.
  ASSERT_TRUE(pool().execute_batch(
      "CREATE TRIGGER refresh_finds_nothing BEFORE UPDATE ON voice_states "
      "WHEN NEW.self_mute = OLD.self_mute BEGIN SELECT RAISE(IGNORE); END"));

  join(alice_client, lobby);

  const auto frames = alice_client.frames();
  ASSERT_EQ(types_of(frames), (std::vector<std::string>{"voice_token", "voice_state_update"}));
  // The flags come back cleared, which shows that the join took the path of a new state and did
  // not announce the one it had read before.
  EXPECT_FALSE(frames[1].at("data").at("self_mute").as_bool());
  const auto stored = row_of(alice);
  ASSERT_TRUE(stored);
  EXPECT_FALSE(std::get<1>(*stored)) << "the announced state is the stored one";
}

// A voice state belongs to the user, not to the connection that joined: the first connection
// joins, the second leaves, and both are told.
TEST_F(Voice, LeaveFromAnyConnectionRemovesTheUserAndEndsHisStream) {
  auto alice_1 = connect(alice, "alice");
  auto alice_2 = connect(alice, "alice");
  auto bob_client = connect(bob, "bob");
  join(alice_1, lobby);
  add_stream(alice, lobby);
  for (auto* connection : {&alice_1, &alice_2, &bob_client}) connection->frames();

  ::testing::internal::CaptureStdout();
  send(alice_2, client::VoiceLeave{});
  const auto diag = ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(row_of(alice));
  for (auto* connection : {&alice_1, &alice_2, &bob_client}) {
    EXPECT_EQ(types_of(connection->frames()),
              (std::vector<std::string>{"voice_state_remove", "stream_presence_remove"}));
  }
  // The search strings are fragments of serialized JSON, so they depend on the order of the
  // members and on the absence of spaces. This one also pins the leave's reason and its null trace
  // id.
  EXPECT_NE(diag.find(R"({"data":{"reason":"client_voice_leave","trace_id":null,"user_id":")" + alice),
            std::string::npos)
      << diag;
  EXPECT_NE(diag.find(R"("rows_deleted":1,"server_id":")" + server), std::string::npos) << diag;
  EXPECT_NE(diag.find(R"("event":"voice_leave_applied")"), std::string::npos);

  ::testing::internal::CaptureStdout();
  // The state is already gone, so a repeated leave is logged as having no effect and sends
  // nothing, not even an error.
  send(alice_1, client::VoiceLeave{});
  const auto again = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(again.find(R"("event":"voice_leave_noop")"), std::string::npos) << again;
  for (auto* connection : {&alice_1, &alice_2, &bob_client}) EXPECT_TRUE(connection->frames().empty());
}

TEST_F(Voice, MuteChangesStoreBothFlagsAndReachTheSameAudience) {
  auto alice_client = connect(alice, "alice");
  auto bob_client = connect(bob, "bob");
  auto carol_client = connect(carol, "carol");
  quiet({&alice_client, &bob_client, &carol_client});
  join(alice_client, lobby);
  // Only alice and bob are drained after the join. Carol's queue is left alone, so her check at
  // the end covers the join as well as the mute change.
  alice_client.frames();
  bob_client.frames();

  send(alice_client, client::VoiceStateUpdate{true, false});
  const auto stored = row_of(alice);
  ASSERT_TRUE(stored);
  EXPECT_TRUE(std::get<1>(*stored));
  EXPECT_FALSE(std::get<2>(*stored));
  for (auto* connection : {&alice_client, &bob_client}) {
    const auto frames = connection->frames();
    ASSERT_EQ(types_of(frames), std::vector<std::string>{"voice_state_update"});
    EXPECT_TRUE(frames[0].at("data").at("self_mute").as_bool());
    EXPECT_FALSE(frames[0].at("data").at("self_deaf").as_bool());
    EXPECT_EQ(frames[0].at("data").at("username").as_string(), "alice");
  }
  EXPECT_TRUE(carol_client.frames().empty());

  // Somebody who is not in voice changes nothing and hears nothing back.
  send(bob_client, client::VoiceStateUpdate{true, true});
  // A flag update must not create a row: a user outside voice stays outside.
  EXPECT_FALSE(row_of(bob));
  EXPECT_TRUE(alice_client.frames().empty());
  EXPECT_TRUE(bob_client.frames().empty());
}

}  // namespace
}  // namespace tovik::ws
