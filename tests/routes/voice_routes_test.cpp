/*
 * Exercises the voice routes: tokens for joining, previewing and screen sharing, the list of who
 * is in voice, moving or disconnecting a member, and announcing a stream. Tests place users in
 * voice by writing rows directly, call a route, then compare the answer with the rows and with the
 * frames that registered listeners received. Refusals are tabled so that each case gets past the
 * earlier checks and fails at the one it names. Reading a listener empties it, so some reads are
 * there only to clear old frames before the next step.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "server/base/crypto.hpp"
#include "server/base/e2ee.hpp"
#include "server/routes/stream_presence.hpp"
#include "server/routes/voice.hpp"
#include "server/ws/dm_call_registry.hpp"
#include "tests/routes/messaging_fixture.hpp"

namespace tovik::routes::testing {
namespace {

namespace bj = boost::json;

// The messaging scene plus voice: in server s the voice channels lobby and stage (everybody),
// vhidden (denied to everyone, allowed to the mods) and secret (the owner only); role "movers"
// (MOVE_MEMBERS, position 3) held by mod and bob; server s2 of carol with its voice channel far.
class VoiceRoutes : public MessagingTest {
 protected:
  VoiceRoutes() {
    // A complete configuration is the starting point, since without it the token routes answer 503
    // before anything else can be tested.
    state_.livekit_url = "wss://media.example";
    state_.livekit_api_key = "media-key";
    state_.livekit_api_secret = "media-secret";
    std::int64_t position = 2;
    for (const char* channel : {"lobby", "stage", "vhidden", "secret"}) {
      seed::channel(pool(), channel, "s", {.type = "voice", .position = position++});
    }
    seed::server(pool(), "s2", "carol", {.name = "Other"});
    seed::member(pool(), "carol", "s2");
    seed::channel(pool(), "far", "s2", {.type = "voice"});
    // Bit 1 in the overrides is what hides or shows a channel here: denied to everyone on both,
    // given back to the mods on vhidden only. Since mod and bob share the movers role they rank
    // equally, which the same-rank refusal relies on.
    exec(R"sql(
      INSERT INTO channel_overrides (channel_id, role_id, allow, deny) VALUES
        ('vhidden', 'everyone', 0, 1), ('vhidden', 'mods', 1, 0), ('secret', 'everyone', 0, 1);
      INSERT INTO roles (id, server_id, name, permissions, position, is_default, created_at) VALUES
        ('movers', 's', 'movers', 512, 3, 0, '2024-01-01T00:00:00+00:00');
      INSERT INTO member_roles (user_id, server_id, role_id) VALUES ('mod', 's', 'movers'), ('bob', 's', 'movers');
    )sql");
  }

  // Writes the row directly, so no event goes out and no permission is checked; tests use this to
  // put users where the routes would not let them go. REPLACE lets a user who is already in voice
  // be placed again.
  void in_voice(const std::string& user_id, const std::string& channel_id, const std::string& server_id = "s") {
    ASSERT_TRUE(pool().execute("INSERT OR REPLACE INTO voice_states (user_id, channel_id, server_id, joined_at) "
                               "VALUES (?, ?, ?, '2024-01-01T00:00:00+00:00')",
                               user_id, channel_id, server_id));
  }

  // A connection registered as a member of the server, as the gateway's reconciliation leaves it.
  std::unique_ptr<Listener> member_listener(const std::string& user_id, const std::string& server_id = "s") {
    return listen(user_id, {}, {server_id});
  }

  // The id goes into the JSON unescaped, so it must not contain quotes or backslashes.
  static std::string body_for(const std::string& channel_id) { return R"({"channel_id":")" + channel_id + "\"}"; }

  // Reads the middle one of the token's three dot-separated parts. For "aaa.bbb.ccc" the dots are
  // at 3 and 7, so three characters from position 4 are decoded. The signature is not checked,
  // only the claims.
  static bj::object claims_of(const bj::value& answer) {
    const std::string token(answer.at("token").as_string());
    const auto first = token.find('.');
    const auto second = token.find('.', first + 1);
    return bj::parse(crypto::base64url_decode(token.substr(first + 1, second - first - 1)).value()).as_object();
  }

  // Registers a call between alice and bob; despite the name, the flag decides whether it is
  // accepted or still ringing. The insertion must succeed, so an earlier call under the same id
  // has to be removed first.
  void accepted_call(const std::string& dm_id, bool accepted) {
    ASSERT_TRUE(state_.broker->dm_calls().insert(
        dm_id, ws::DmCallState{"alice", "bob", std::chrono::steady_clock::now(), std::nullopt, std::nullopt, accepted}));
  }
};

using Handler = http::SignedInHandler;

TEST_F(VoiceRoutes, TokenRoutesRefuseInTheirOrder) {
  struct Case {
    std::string label;
    Handler handler;
    std::string caller;
    std::string body;
    unsigned status;
    std::string error;
  };
  const Handler token = &voice_routes::get_voice_token;
  const Handler preview = &voice_routes::get_preview_token;
  const Handler screen = &voice_routes::get_screen_share_token;
  // Puts mod in a voice channel other than lobby, which the "joined elsewhere" case needs: being
  // in voice somewhere is not enough to share a screen in another channel.
  in_voice("mod", "vhidden");
  // The same situation is put to several routes because their wording differs: only the voice
  // token's refusal mentions the channel type. A user who cannot view the channel is told of the
  // missing permission, even on the screen route where he has not joined either. A missing channel
  // id gives 422 with no error text.
  const Case cases[] = {
      {"text channel", token, "alice", body_for("general"), 403, "Not authorized or not a voice channel"},
      {"text channel", preview, "alice", body_for("general"), 403, "Not authorized for this channel"},
      {"text channel (no call there)", screen, "alice", body_for("general"), 403, "Not authorized for this channel"},
      {"not a member", token, "carol", body_for("lobby"), 403, "Not authorized or not a voice channel"},
      {"not a member", preview, "carol", body_for("lobby"), 403, "Not authorized for this channel"},
      {"hidden channel", token, "alice", body_for("vhidden"), 403, "Missing permission"},
      {"hidden channel", preview, "alice", body_for("vhidden"), 403, "Missing permission"},
      {"hidden channel", screen, "alice", body_for("vhidden"), 403, "Missing permission"},
      {"not joined", screen, "alice", body_for("lobby"), 403, "Join the voice channel before screen sharing"},
      {"joined elsewhere", screen, "mod", body_for("lobby"), 403, "Join the voice channel before screen sharing"},
      {"no channel id", token, "alice", "{}", 422, ""},
  };
  for (const auto& c : cases) {
    const auto answer = call(c.handler, c.caller, {}, c.body);
    EXPECT_EQ(answer.status, c.status) << c.label;
    EXPECT_EQ(answer.error(), c.error) << c.label;
  }

  // Without a complete media configuration every route answers the same, whatever the id names.
  for (const std::optional<std::string>& url : {std::optional<std::string>(), std::optional<std::string>("")}) {
    // An empty URL counts as not configured, just like an absent one. The unknown channel would
    // otherwise be refused with 403, so its 503 shows that the configuration is checked before the
    // channel.
    state_.livekit_url = url;
    for (const Handler handler : {token, preview, screen}) {
      for (const auto& channel : {"lobby", "nothing-at-all"}) {
        const auto answer = call(handler, "mod", {}, body_for(channel));
        EXPECT_EQ(answer.status, 503u) << channel;
        EXPECT_EQ(answer.error(), "Voice not configured") << channel;
      }
    }
  }
}

TEST_F(VoiceRoutes, TokensNameTheirParticipantAndShareTheRoomsKey) {
  // Only the screen share token requires this; the other two are given to a member who has not
  // joined.
  in_voice("alice", "lobby");
  const auto voice_answer = call(&voice_routes::get_voice_token, "alice", {}, body_for("lobby"));
  const auto first_preview = call(&voice_routes::get_preview_token, "alice", {}, body_for("lobby"));
  const auto second_preview = call(&voice_routes::get_preview_token, "alice", {}, body_for("lobby"));
  const auto screen_answer = call(&voice_routes::get_screen_share_token, "alice", {}, body_for("lobby"));
  // The second preview is left out, as it only serves to show further down that two previews get
  // different identities.
  for (const auto* answer : {&voice_answer, &first_preview, &screen_answer}) {
    ASSERT_EQ(answer->status, 200u) << answer->body;
    EXPECT_EQ(answer->json.at("url").as_string(), "wss://media.example");
    // The key is derived from the server's secret and the room's name, not from the caller. All
    // three tokens therefore carry the same key, without which participants could not decrypt each
    // other's media.
    EXPECT_EQ(answer->json.at("e2ee_key").as_string(), e2ee::room_media_key(state_.jwt_secret, "server:s:channel:lobby"));
    EXPECT_FALSE(answer->json.as_object().contains("ice_servers"));
    EXPECT_EQ(claims_of(answer->json).at("video").at("room").as_string(), "server:s:channel:lobby");
  }
  const auto voice_claims = claims_of(voice_answer.json);
  EXPECT_EQ(voice_claims.at("sub").as_string(), "alice");
  EXPECT_EQ(voice_claims.at("name").as_string(), "Alice");
  // Just two entries in the grant, so a voice token carries no explicit publishing limits, unlike
  // the preview's below.
  EXPECT_EQ(voice_claims.at("video").as_object().size(), 2u);

  const auto preview_claims = claims_of(first_preview.json);
  EXPECT_TRUE(std::string(preview_claims.at("sub").as_string()).starts_with("alice:preview:"));
  // LiveKit drops an earlier participant when another joins with the same identity. A fresh suffix
  // for each preview keeps two previews of one user, or a preview and his real connection, from
  // pushing each other out.
  EXPECT_NE(preview_claims.at("sub"), claims_of(second_preview.json).at("sub"));
  EXPECT_EQ(preview_claims.at("name").as_string(), "(preview)");
  EXPECT_EQ(preview_claims.at("video").at("canPublish").as_bool(), false);
  EXPECT_EQ(preview_claims.at("video").at("canPublishData").as_bool(), false);

  const auto screen_claims = claims_of(screen_answer.json);
  // The suffix lets the screen join the room as a participant of its own, next to the user's voice
  // connection.
  EXPECT_EQ(screen_claims.at("sub").as_string(), "alice:screen");
  EXPECT_EQ(screen_claims.at("name").as_string(), "Alice (Screen)");
  EXPECT_EQ(screen_claims.at("video").as_object().size(), 2u);
}

TEST_F(VoiceRoutes, ScreenShareInADirectCallNeedsTheAcceptedCall) {
  // The call exists but has not been accepted, so the refusal is about its state and not about a
  // missing entry.
  accepted_call("dm", false);
  auto ringing = call(&voice_routes::get_screen_share_token, "alice", {}, body_for("dm"));
  EXPECT_EQ(ringing.status, 403u);
  EXPECT_EQ(ringing.error(), "No active DM call for this channel");

  // The ringing call is removed first, so that the accepted one can be inserted under the same id.
  state_.broker->dm_calls().remove("dm");
  accepted_call("dm", true);
  for (const auto& member : {"alice", "bob"}) {
    const auto answer = call(&voice_routes::get_screen_share_token, member, {}, body_for("dm"));
    ASSERT_EQ(answer.status, 200u) << member << answer.body;
    const auto claims = claims_of(answer.json);
    EXPECT_EQ(claims.at("sub").as_string(), std::string(member) + ":screen");
    // The room is the prefix "dm:" followed by the channel id, which in this scene happens to be
    // dm as well.
    EXPECT_EQ(claims.at("video").at("room").as_string(), "dm:dm");
    EXPECT_EQ(answer.json.at("e2ee_key").as_string(), e2ee::room_media_key(state_.jwt_secret, "dm:dm"));
  }
  // An outsider gets the same words as the caller of an unaccepted call, so the answer does not
  // tell him that a call is going on.
  const auto outsider = call(&voice_routes::get_screen_share_token, "carol", {}, body_for("dm"));
  EXPECT_EQ(outsider.status, 403u);
  EXPECT_EQ(outsider.error(), "No active DM call for this channel");
}

TEST_F(VoiceRoutes, VoiceStateListShowsOnlyChannelsTheCallerMayView) {
  in_voice("alice", "lobby");
  in_voice("mod", "vhidden");
  in_voice("owner", "secret");
  in_voice("carol", "far", "s2");
  struct Case {
    std::string caller;
    std::string server;
    unsigned status;
    std::vector<std::string> listed;  // user ids in the database's order
    std::string error;
  };
  // The four users in voice sort out the viewers: the owner sees all three channels of s, mod sees
  // vhidden but not secret, and bob sees only lobby. Nobody is shown carol, who is in voice on s2.
  // An unknown server gets the same answer as one the caller does not belong to.
  const Case cases[] = {
      {"owner", "s", 200, {"alice", "mod", "owner"}, ""},
      {"mod", "s", 200, {"alice", "mod"}, ""},
      {"bob", "s", 200, {"alice"}, ""},
      {"carol", "s", 403, {}, "Not a member"},
      {"alice", "no-such-server", 403, {}, "Not a member"},
  };
  for (const auto& c : cases) {
    const auto answer = call(&voice_routes::get_voice_states, c.caller, {c.server});
    EXPECT_EQ(answer.status, c.status) << c.caller;
    EXPECT_EQ(answer.error(), c.error) << c.caller;
    // A refusal carries an error object, not an array, so there is nothing to list.
    if (c.status != 200) continue;
    std::vector<std::string> listed;
    for (const auto& item : answer.json.as_array()) listed.emplace_back(item.at("user_id").as_string());
    // Sorted so that the comparison does not depend on the order of the rows; the expected lists
    // above must therefore be alphabetical.
    std::ranges::sort(listed);
    EXPECT_EQ(listed, c.listed) << c.caller;
  }
  // The only row bob may see is alice's, so index 0 is hers. Comparing the serialized text also
  // pins the names and the order of the fields.
  const auto alice_row = call(&voice_routes::get_voice_states, "bob", {"s"}).json.at(0);
  EXPECT_EQ(bj::serialize(alice_row),
            R"({"user_id":"alice","channel_id":"lobby","server_id":"s","self_mute":false,"self_deaf":false,)"
            R"("username":"alice","display_name":"Alice","avatar":"data:image/png;base64,AA==",)"
            R"("joined_at":"2024-01-01T00:00:00+00:00"})");

  // Occupied channels all hidden from the caller: an empty list.
  exec("DELETE FROM voice_states WHERE user_id = 'alice'");
  // Mod and owner are still in voice here, so the empty list comes from the filter, and it is a
  // normal answer and not a refusal.
  EXPECT_EQ(call(&voice_routes::get_voice_states, "bob", {"s"}).body, "[]");
}

TEST_F(VoiceRoutes, MoveRefusesInItsOrderAndSendsNothing) {
  // Eve belongs to both servers but is in voice only on s2, so she passes the membership check and
  // fails on the voice state of s.
  seed::user(pool(), "eve", {.display_name = "Eve"});
  seed::member(pool(), "eve", "s");
  seed::member(pool(), "eve", "s2");
  in_voice("alice", "lobby");
  in_voice("owner", "lobby");
  // The member mute sits where mod cannot look. He is then asked to be moved to lobby, which mod
  // can view, so only the current channel can cause that refusal.
  in_voice("mute", "secret");
  in_voice("eve", "far", "s2");
  struct Case {
    std::string label;
    std::string caller;
    std::string body;
    unsigned status;
    std::string error;
  };
  // Each row is valid up to the check it names. For example, alice to vhidden passes the rank, her
  // current channel and the caller's own view of the destination, and fails only because she
  // herself may not enter it.
  const Case cases[] = {
      {"no MOVE_MEMBERS, even for oneself", "alice", R"({"user_id":"alice"})", 403, "Missing permission"},
      {"oneself", "mod", R"({"user_id":"mod","channel_id":"stage"})", 400,
       "Use your own voice controls to move or disconnect yourself"},
      {"the owner", "mod", R"({"user_id":"owner"})", 403, "Cannot move the server owner"},
      {"not a member", "mod", R"({"user_id":"carol"})", 404, "Member not found"},
      {"same rank", "mod", R"({"user_id":"bob"})", 403, "Cannot move members with roles at or above your highest role"},
      {"in voice in another server only", "mod", R"({"user_id":"eve"})", 404, "Member is not in voice"},
      {"current channel hidden from the caller", "mod", R"({"user_id":"mute","channel_id":"lobby"})", 403,
       "Missing permission"},
      {"text destination", "mod", R"({"user_id":"alice","channel_id":"general"})", 400,
       "Destination is not a voice channel"},
      {"destination of another server", "mod", R"({"user_id":"alice","channel_id":"far"})", 404,
       "Voice channel not found"},
      {"unknown destination", "mod", R"({"user_id":"alice","channel_id":"nowhere"})", 404, "Voice channel not found"},
      {"destination hidden from the caller", "mod", R"({"user_id":"alice","channel_id":"secret"})", 403,
       "Missing permission"},
      {"destination hidden from the member", "mod", R"({"user_id":"alice","channel_id":"vhidden"})", 403,
       "Member cannot access that voice channel"},
      {"unreadable body", "mod", R"({"channel_id":"stage"})", 422, ""},
  };
  // Alice is the target of several of these moves and bob a bystander, so a message sent too
  // early, either to the member or to the viewers, would reach one of them.
  auto alice_listener = member_listener("alice");
  auto bob_listener = member_listener("bob");
  for (const auto& c : cases) {
    const auto answer = call(&voice_routes::move_voice_member, c.caller, {"s"}, c.body);
    EXPECT_EQ(answer.status, c.status) << c.label << ": " << answer.body;
    EXPECT_EQ(answer.error(), c.error) << c.label;
    // Checked inside the loop, so that a stray event is reported under the case that caused it.
    EXPECT_TRUE(alice_listener->types().empty()) << c.label;
    EXPECT_TRUE(bob_listener->types().empty()) << c.label;
  }
  // The four rows placed at the start; a refused move or disconnection must not remove any of
  // them.
  EXPECT_EQ(count("SELECT COUNT(*) FROM voice_states"), 4);
}

TEST_F(VoiceRoutes, MovesAndDisconnections) {
  in_voice("alice", "lobby");
  auto alice_listener = member_listener("alice");
  auto bob_listener = member_listener("bob");
  auto mod_listener = member_listener("mod");

  // To the channel he is in: nothing happens.
  EXPECT_EQ(
      call(&voice_routes::move_voice_member, "mod", {"s"}, R"({"user_id":"alice","channel_id":"lobby"})").status,
      204u);
  EXPECT_TRUE(alice_listener->types().empty());

  // A move only tells the member's client where to go; the owner may move any rank.
  EXPECT_EQ(
      call(&voice_routes::move_voice_member, "owner", {"s"}, R"({"user_id":"alice","channel_id":"stage"})").status,
      204u);
  const auto moved = alice_listener->frames();
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(bj::serialize(moved[0]), R"({"type":"voice_force_move","data":{"server_id":"s","channel_id":"stage"}})");
  // The row still says lobby, since the route does not change it on a move. Until alice's client
  // follows the instruction, she counts as being where she was.
  EXPECT_EQ(count("SELECT COUNT(*) FROM voice_states WHERE user_id = 'alice' AND channel_id = 'lobby'"), 1);
  EXPECT_TRUE(bob_listener->types().empty());

  // A disconnection, with a null or an absent destination: the removal to the viewers first.
  for (const std::string body : {R"({"user_id":"alice","channel_id":null})", R"({"user_id":"alice"})"}) {
    // Puts alice back for each pass, because the disconnection of the pass before deleted her row.
    in_voice("alice", "lobby");
    EXPECT_EQ(call(&voice_routes::move_voice_member, "mod", {"s"}, body).status, 204u) << body;
    EXPECT_EQ(count("SELECT COUNT(*) FROM voice_states"), 0);
    // The order is part of the check. Alice receives both events, being a viewer of lobby and the
    // one who is disconnected, while bob gets only the removal.
    EXPECT_EQ(alice_listener->types(), (std::vector<std::string>{"voice_state_remove", "voice_force_disconnect"}));
    const auto seen = bob_listener->frames();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(bj::serialize(seen[0]), R"({"type":"voice_state_remove","data":{"user_id":"alice","channel_id":"lobby"}})");
    // Discards the removal that mod has just seen, so that his listener holds only the stale
    // member's event at the end of the test.
    mod_listener->frames();
  }

  // A member without a live connection cannot follow a move: his state is stale.
  in_voice("mute", "lobby");
  const auto stale = call(&voice_routes::move_voice_member, "mod", {"s"}, R"({"user_id":"mute","channel_id":"stage"})");
  EXPECT_EQ(stale.status, 409u);
  EXPECT_EQ(stale.error(), "Member is no longer connected to voice");
  // The move is refused, yet the row is cleaned up and its removal announced, so viewers do not go
  // on seeing someone who is gone.
  EXPECT_EQ(count("SELECT COUNT(*) FROM voice_states"), 0);
  EXPECT_EQ(mod_listener->types(), std::vector<std::string>{"voice_state_remove"});
  EXPECT_EQ(bob_listener->types(), std::vector<std::string>{"voice_state_remove"});
}

TEST_F(VoiceRoutes, StreamPresenceRefusals) {
  // Alice is in lobby only. That makes stage a channel she may view but has not joined, while bob
  // can view lobby without being in any channel.
  in_voice("alice", "lobby");
  in_voice("mod", "vhidden");
  struct Case {
    std::string caller;
    std::string channel;
    std::string error;
  };
  // General is a text channel, nowhere does not exist and far belongs to a server alice is not in;
  // all three get the same words, so the answer does not tell them apart.
  const Case cases[] = {
      {"alice", "general", "Not authorized for this channel"},
      {"alice", "nowhere", "Not authorized for this channel"},
      {"alice", "far", "Not authorized for this channel"},
      {"alice", "vhidden", "Missing permission"},
      {"alice", "stage", "Join the voice channel before sharing"},
      {"bob", "lobby", "Join the voice channel before sharing"},
  };
  auto bob_listener = member_listener("bob");
  for (const auto& c : cases) {
    const auto answer = call(&stream_presence::create, c.caller, {}, body_for(c.channel));
    EXPECT_EQ(answer.status, 403u) << c.channel;
    EXPECT_EQ(answer.error(), c.error) << c.channel;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM stream_states"), 0);
  EXPECT_TRUE(bob_listener->types().empty());
  // The body is valid JSON but an array instead of an object, so it is turned down as unreadable
  // before any channel is looked up.
  EXPECT_EQ(call(&stream_presence::create, "alice", {}, "[]").status, 422u);
}

TEST_F(VoiceRoutes, StreamPresenceAppearsAndDisappearsForViewersOnly) {
  // A fixed wall clock, so the timestamps can be compared as text: 1,700,000,000 seconds after the
  // epoch is 2023-11-14 at 22:13:20 UTC.
  auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  // The variable is captured by reference, so adding to it later in the test moves the server's
  // clock as well.
  state_.clock.wall = [&] { return now; };
  in_voice("alice", "lobby");
  in_voice("mod", "vhidden");
  auto alice_listener = member_listener("alice");
  auto bob_listener = member_listener("bob");
  // Carol listens on another server and must hear nothing of a stream in s.
  auto carol_listener = member_listener("carol", "s2");

  const auto post = [&](const std::string& user, const std::string& body) {
    EXPECT_EQ(call(&stream_presence::create, user, {}, body).status, 204u) << body;
  };
  post("alice", R"({"channel_id":"lobby","source_title":"Editor","source_app":"Code","share_mode":"text"})");
  // Alice is among the receivers: the streamer's own client is sent the update too.
  for (auto* listener : {alice_listener.get(), bob_listener.get()}) {
    const auto frames = listener->frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(bj::serialize(frames[0]),
              R"({"type":"stream_presence_update","data":{"user_id":"alice","server_id":"s","channel_id":"lobby",)"
              R"("started_at":"2023-11-14T22:13:20+00:00","source_title":"Editor","source_app":"Code",)"
              R"("share_mode":"text"}})");
  }
  EXPECT_TRUE(carol_listener->types().empty());

  // Again in the same channel: the start stays, the description is replaced (omitted means null).
  now += std::chrono::minutes(5);
  post("alice", R"({"channel_id":"lobby","source_title":"Browser"})");
  // Earlier frames have been read already, so index 0 is the event of the latest request. The same
  // holds for the reads further down.
  const auto again = bob_listener->frames().at(0).at("data");
  EXPECT_EQ(again.at("started_at").as_string(), "2023-11-14T22:13:20+00:00");
  EXPECT_EQ(again.at("source_title").as_string(), "Browser");
  EXPECT_TRUE(again.at("source_app").is_null());

  // In another channel: a new start.
  in_voice("alice", "stage");
  post("alice", body_for("stage"));
  // The clock stands five minutes later than at the first start, so 22:13:20 has become 22:18:20.
  EXPECT_EQ(bob_listener->frames().at(0).at("data").at("started_at").as_string(), "2023-11-14T22:18:20+00:00");

  // Texts are cut at 256 characters before they are stored and relayed.
  const std::string long_title(300, 'x');
  std::string wide_app;
  // Each of these characters takes two bytes in UTF-8, so a cut by bytes would give a different
  // length than a cut by characters.
  for (int i = 0; i < 300; ++i) wide_app += "\xC3\xA9";
  post("alice", R"({"channel_id":"stage","source_title":")" + long_title + R"(","source_app":")" + wide_app + "\"}");
  const auto cut = bob_listener->frames().at(0).at("data");
  EXPECT_EQ(cut.at("source_title").as_string(), std::string(256, 'x'));
  // This size counts bytes: 256 characters of two bytes make 512.
  EXPECT_EQ(cut.at("source_app").as_string().size(), 512u);
  // The same number for another reason: SQLite's LENGTH counts characters of text, so this is 256
  // for the title plus 256 for the app. Only alice has a stream at this point, so a single row is
  // read.
  EXPECT_EQ(count("SELECT LENGTH(source_title) + LENGTH(source_app) FROM stream_states"), 512);
  // Clears the updates alice has received about her own stream, so that the check after mod's post
  // sees only what that post sends.
  alice_listener->frames();

  // A stream in a channel bob may not view never reaches him.
  post("mod", body_for("vhidden"));
  EXPECT_TRUE(bob_listener->types().empty());
  EXPECT_TRUE(alice_listener->types().empty());

  // The request names no channel; the stream is found by its user, and the event carries the
  // channel it was last announced in.
  EXPECT_EQ(call(&stream_presence::remove, "alice", {}).status, 204u);
  EXPECT_EQ(bj::serialize(bob_listener->frames().at(0)),
            R"({"type":"stream_presence_remove","data":{"user_id":"alice","channel_id":"stage"}})");
  // Removing a stream that is no longer there succeeds as well but announces nothing, so a client
  // may repeat the request.
  EXPECT_EQ(call(&stream_presence::remove, "alice", {}).status, 204u);
  EXPECT_TRUE(bob_listener->types().empty());
  // Limited to alice, because mod's stream in vhidden is still running and must not be touched by
  // her removal.
  EXPECT_EQ(count("SELECT COUNT(*) FROM stream_states WHERE user_id = 'alice'"), 0);
}

}  // namespace
}  // namespace tovik::routes::testing
