#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "tests/integration/gateway_suite.hpp"
#include "tests/support/call_tokens.hpp"

namespace tovik::test {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

EnvList media_server_env() {
  return {{"LIVEKIT_URL", "wss://media.example"}, {"LIVEKIT_API_KEY", "media-key"},
          {"LIVEKIT_API_SECRET", "media-secret"}, {"TRUST_PROXY", "true"}};
}

// Every request carries its own forwarded address (see DirectSuite::api), so the per-address limit
// never counts the whole suite's requests together.
struct WithMediaServer {
  static constexpr std::string_view timings = "";
  static EnvList extra_env() { return media_server_env(); }
};
struct WithoutMediaServer {
  static constexpr std::string_view timings = "";
  static EnvList extra_env() { return {{"TRUST_PROXY", "true"}}; }
};
// A ringing limit short enough to watch, checked by a pass every 100 ms.
struct ShortRinging {
  static constexpr auto ringing_limit = 600ms;
  static constexpr std::string_view timings = "ringing_limit=600ms,housekeeping_period=100ms";
  static EnvList extra_env() { return media_server_env(); }
};

// Three users of one real server; each test makes its own.
template <class Settings>
class DirectSuite : public GatewaySuite<Settings> {
 protected:
  using Base = GatewaySuite<Settings>;
  using User = typename Base::User;

  void SetUp() override {
    alice = Base::add_user("alice");
    bob = Base::add_user("bob");
    carol = Base::add_user("carol");
  }

  // One API call as `user` ("/api/v1" is prepended); a body is sent as JSON.
  static HttpResponse api(const User& user, std::string_view method, const std::string& path,
                          const json::value& body = nullptr) {
    static std::atomic<unsigned> requests{0};
    const unsigned n = ++requests;
    HeaderList headers = Base::bearer(user);
    headers.emplace_back("x-forwarded-for", "10.88." + std::to_string(n / 250) + "." + std::to_string(n % 250 + 1));
    if (!body.is_null()) headers.emplace_back("content-type", "application/json");
    return Base::server->request(method, "/api/v1" + path, body.is_null() ? std::string() : json::serialize(body),
                                 headers);
  }
  static json::value body_of(const HttpResponse& response) {
    return response.body.empty() ? json::value() : json::parse(response.body);
  }
  static std::string answer(const HttpResponse& response) {
    return std::to_string(response.status) + " " + response.body;
  }
  static std::string refusal(int status, std::string_view text) {
    return std::to_string(status) + R"( {"error":")" + std::string(text) + R"("})";
  }

  // The conversation ids of a list answer.
  static std::vector<std::string> conversation_ids(const HttpResponse& response) {
    EXPECT_EQ(response.status, 200) << response.body;
    std::vector<std::string> ids;
    if (response.status != 200) return ids;
    const auto records = json::parse(response.body);
    for (const auto& record : records.as_array()) ids.emplace_back(record.at("id").as_string());
    return ids;
  }
  // The user ids of a friends list answer.
  static std::vector<std::string> friend_ids(const HttpResponse& response) {
    EXPECT_EQ(response.status, 200) << response.body;
    std::vector<std::string> ids;
    if (response.status != 200) return ids;
    const auto entries = json::parse(response.body);
    for (const auto& entry : entries.as_array()) ids.emplace_back(entry.at("user").at("id").as_string());
    return ids;
  }

  // Opens the conversation of `from` with `to` and gives its id.
  static std::string open_dm(const User& from, const User& to) {
    const auto opened = api(from, "POST", "/dms", json::object{{"user_id", to.id}});
    EXPECT_EQ(opened.status, 201) << opened.body;
    return opened.status == 201 ? std::string(body_of(opened).at("id").as_string()) : std::string();
  }

  static HttpResponse post_message(const User& author, const std::string& dm, std::string_view content) {
    return api(author, "POST", "/channels/" + dm + "/messages", json::object{{"content", content}, {"nonce", "n"}});
  }

  static void call(GatewayClient& client, std::string_view type, const std::string& dm) {
    client.send(type, json::object{{"dm_channel_id", dm}});
  }
  // Sends a call message and gives the code of the "dm_call_failed" it brings.
  static std::string refusal_of(GatewayClient& client, std::string_view type, const std::string& dm) {
    call(client, type, dm);
    return failure_code(client, dm);
  }
  // The code of the next "dm_call_failed" (for the conversation `dm`), "" when none came.
  static std::string failure_code(GatewayClient& client, const std::string& dm) {
    const auto failed = client.next_of("dm_call_failed");
    if (!failed) return "";
    EXPECT_EQ(failed->at("data").at("dm_channel_id").as_string(), dm);
    return std::string(failed->at("data").at("code").as_string());
  }
  // The data of the next frame of `type` about the conversation `dm`; fails the test when none came.
  static json::object next_about(GatewayClient& client, std::string_view type, const std::string& dm) {
    const auto frame = client.next_of(type);
    EXPECT_TRUE(frame) << "no " << type;
    if (!frame) return {};
    auto data = frame->at("data").as_object();
    const auto* id = data.if_contains("dm_channel_id");
    EXPECT_EQ(id ? std::string(id->as_string()) : std::string(data.at("id").as_string()), dm) << type;
    return data;
  }

  static void quiet(std::initializer_list<GatewayClient*> clients) {
    for (auto* client : clients) client->drain(150ms);
  }
  // The types of the frames that come until the connection has been quiet for a moment.
  static std::vector<std::string> arriving(GatewayClient& client) { return types_of(client.drain(300ms)); }

  // Runs SQL on the database file next to the running server, without foreign-key checks.
  static void execute_raw_sql(const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(Base::server->database_path().c_str(), &db), SQLITE_OK);
    sqlite3_busy_timeout(db, 5000);
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
    sqlite3_free(error);
    sqlite3_close(db);
  }

  User alice, bob, carol;
};

using DirectConversations = DirectSuite<WithMediaServer>;
using DirectCallsWithoutMedia = DirectSuite<WithoutMediaServer>;
using DirectCallRinging = DirectSuite<ShortRinging>;

TEST_F(DirectConversations, MessageRequestAcceptanceSpamBlockAndUnblockReachOnlyTheTwoMembers) {
  auto alice_1 = connect(alice);
  auto alice_2 = connect(alice);
  auto bob_client = connect(bob);
  auto carol_client = connect(carol);
  quiet({alice_1.get(), alice_2.get(), bob_client.get(), carol_client.get()});

  // To a non-friend, a new conversation is a message request that the recipient sees arrive.
  const auto opened = api(alice, "POST", "/dms", json::object{{"user_id", bob.id}});
  ASSERT_EQ(opened.status, 201) << opened.body;
  const auto record = body_of(opened).as_object();
  const std::string dm(record.at("id").as_string());
  EXPECT_EQ(record.at("status").as_string(), "pending");
  EXPECT_EQ(record.at("requester_id").as_string(), alice.id);
  EXPECT_EQ(record.at("other_user").at("id").as_string(), bob.id);
  const auto seen_by_bob = next_about(*bob_client, "dm_channel_created", dm);
  EXPECT_EQ(seen_by_bob.at("status").as_string(), "pending");
  EXPECT_EQ(seen_by_bob.at("other_user").at("id").as_string(), alice.id);
  EXPECT_EQ(seen_by_bob.at("encryption_key"), record.at("encryption_key"));
  EXPECT_EQ(record.at("encryption_key").as_string().size(), 44u);

  // The request is in the requester's open list and in the recipient's requests only.
  EXPECT_EQ(conversation_ids(api(alice, "GET", "/dms")), std::vector<std::string>{dm});
  EXPECT_EQ(conversation_ids(api(alice, "GET", "/dms/requests")), std::vector<std::string>{});
  EXPECT_EQ(conversation_ids(api(bob, "GET", "/dms")), std::vector<std::string>{});
  EXPECT_EQ(conversation_ids(api(bob, "GET", "/dms/requests")), std::vector<std::string>{dm});

  // The requester opening it again changes nothing and tells nobody; only the recipient accepts.
  const auto again = api(alice, "POST", "/dms", json::object{{"user_id", bob.id}});
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(body_of(again).at("status").as_string(), "pending");
  EXPECT_EQ(answer(api(alice, "POST", "/dms/" + dm + "/accept")),
            refusal(403, "Only the recipient can accept this request"));
  EXPECT_TRUE(arriving(*bob_client).empty());

  const auto accepted = api(bob, "POST", "/dms/" + dm + "/accept");
  ASSERT_EQ(accepted.status, 200) << accepted.body;
  EXPECT_EQ(body_of(accepted).at("status").as_string(), "accepted");
  EXPECT_TRUE(body_of(accepted).at("requester_id").is_null());
  for (auto* client : {alice_1.get(), alice_2.get()}) {
    const auto told = next_about(*client, "dm_channel_created", dm);
    EXPECT_EQ(told.at("status").as_string(), "accepted");
    EXPECT_EQ(told.at("other_user").at("id").as_string(), bob.id);
  }
  EXPECT_EQ(conversation_ids(api(bob, "GET", "/dms")), std::vector<std::string>{dm});
  EXPECT_EQ(conversation_ids(api(bob, "GET", "/dms/requests")), std::vector<std::string>{});
  EXPECT_EQ(answer(api(bob, "POST", "/dms/" + dm + "/accept")), refusal(404, "Message request not found"));

  // Both members are subscribed: a message reaches every connection of both.
  ASSERT_EQ(post_message(alice, dm, "hello").status, 201);
  for (auto* client : {alice_1.get(), alice_2.get(), bob_client.get()}) {
    const auto message = client->next_of("new_message");
    ASSERT_TRUE(message);
    EXPECT_EQ(message->at("data").at("content").as_string(), "hello");
  }

  // A spam report takes the conversation away from both at once and refuses messages both ways.
  EXPECT_EQ(api(bob, "POST", "/dms/" + dm + "/report-spam").status, 204);
  for (auto* client : {alice_1.get(), alice_2.get(), bob_client.get()}) {
    const auto removed = client->next_of("dm_channel_removed");
    ASSERT_TRUE(removed);
    EXPECT_EQ(json::serialize(removed->at("data")), R"({"dm_channel_id":")" + dm + R"("})");
  }
  const auto blocked = api(bob, "GET", "/dms/blocked");
  EXPECT_EQ(conversation_ids(blocked), std::vector<std::string>{dm});
  for (const auto& user : {alice, bob}) EXPECT_EQ(conversation_ids(api(user, "GET", "/dms")), std::vector<std::string>{});
  EXPECT_EQ(conversation_ids(api(alice, "GET", "/dms/blocked")), std::vector<std::string>{});
  for (const auto& author : {alice, bob}) {
    EXPECT_EQ(answer(post_message(author, dm, "still there?")), refusal(403, "This direct message is blocked"));
  }
  EXPECT_EQ(answer(api(alice, "POST", "/dms", json::object{{"user_id", bob.id}})),
            refusal(403, "This user is not accepting messages"));
  EXPECT_EQ(answer(api(bob, "POST", "/dms", json::object{{"user_id", alice.id}})),
            refusal(403, "You reported this conversation as spam"));
  EXPECT_EQ(answer(api(alice, "POST", "/dms/" + dm + "/unblock")), refusal(404, "Blocked conversation not found"));
  EXPECT_EQ(answer(api(alice, "POST", "/dms/" + dm + "/report-spam")), refusal(404, "Conversation not found"));

  // Only the blocker's unblock gives it back, accepted, to both, with its history.
  const auto unblocked = api(bob, "POST", "/dms/" + dm + "/unblock");
  ASSERT_EQ(unblocked.status, 200) << unblocked.body;
  EXPECT_EQ(body_of(unblocked).at("status").as_string(), "accepted");
  EXPECT_EQ(next_about(*alice_1, "dm_channel_created", dm).at("last_message").at("content").as_string(), "hello");
  EXPECT_EQ(conversation_ids(api(bob, "GET", "/dms/blocked")), std::vector<std::string>{});
  ASSERT_EQ(post_message(bob, dm, "sorry").status, 201);
  EXPECT_EQ(alice_2->next_of("new_message")->at("data").at("content").as_string(), "sorry");

  EXPECT_TRUE(arriving(*carol_client).empty());
  EXPECT_EQ(conversation_ids(api(carol, "GET", "/dms")), std::vector<std::string>{});
}

TEST_F(DirectConversations, FriendRequestAcceptanceAndRemovalWithTheirFrames) {
  auto alice_client = connect(alice);
  auto bob_client = connect(bob);
  auto carol_client = connect(carol);
  quiet({alice_client.get(), bob_client.get(), carol_client.get()});

  // A request by username in any letter case reaches the recipient alone.
  std::string shouted = bob.name;
  std::transform(shouted.begin(), shouted.end(), shouted.begin(), [](unsigned char c) { return std::toupper(c); });
  EXPECT_EQ(api(alice, "POST", "/friends/request", json::object{{"username", shouted}}).status, 204);
  const auto request = bob_client->next_of("friend_request");
  ASSERT_TRUE(request);
  EXPECT_EQ(request->at("data").at("from_user").at("id").as_string(), alice.id);
  EXPECT_EQ(request->at("data").at("from_user").at("username").as_string(), alice.name);
  EXPECT_TRUE(arriving(*alice_client).empty());
  EXPECT_EQ(friend_ids(api(bob, "GET", "/friends/pending")), std::vector<std::string>{alice.id});
  EXPECT_EQ(friend_ids(api(alice, "GET", "/friends/outgoing")), std::vector<std::string>{bob.id});

  // Acceptance tells the requester, and each sees the other's presence.
  EXPECT_EQ(api(bob, "POST", "/friends/" + alice.id + "/accept").status, 204);
  const auto for_alice = alice_client->drain(300ms);
  EXPECT_EQ(types_of(for_alice), (std::vector<std::string>{"friend_accepted", "presence_update"}));
  if (for_alice.size() == 2) {
    EXPECT_EQ(for_alice[0].at("data").at("user").at("id").as_string(), bob.id);
    EXPECT_EQ(json::serialize(for_alice[1].at("data")), R"({"user_id":")" + bob.id + R"(","status":"online"})");
  }
  const auto for_bob = bob_client->drain(300ms);
  ASSERT_EQ(types_of(for_bob), std::vector<std::string>{"presence_update"});
  EXPECT_EQ(for_bob[0].at("data").at("user_id").as_string(), alice.id);
  // Both lists show the friendship (after the assistant) with the same moment.
  const auto alice_friends = body_of(api(alice, "GET", "/friends")).as_array();
  const auto bob_friends = body_of(api(bob, "GET", "/friends")).as_array();
  ASSERT_EQ(alice_friends.size(), 2u);
  ASSERT_EQ(bob_friends.size(), 2u);
  EXPECT_EQ(alice_friends[0].at("user").at("id").as_string(), "system-tovik");
  EXPECT_EQ(alice_friends[1].at("user").at("id").as_string(), bob.id);
  EXPECT_EQ(bob_friends[1].at("user").at("id").as_string(), alice.id);
  EXPECT_EQ(alice_friends[1].at("since"), bob_friends[1].at("since"));
  EXPECT_EQ(friend_ids(api(bob, "GET", "/friends/pending")), std::vector<std::string>{});

  // Between friends a conversation opens accepted; removal during a call ends the call, then takes
  // the conversation away from both.
  const std::string dm = open_dm(alice, bob);
  EXPECT_EQ(next_about(*bob_client, "dm_channel_created", dm).at("status").as_string(), "accepted");
  call(*alice_client, "dm_call_start", dm);
  next_about(*bob_client, "dm_call_incoming", dm);
  next_about(*alice_client, "dm_call_started", dm);
  EXPECT_EQ(api(alice, "DELETE", "/friends/" + bob.id).status, 204);
  for (auto* client : {alice_client.get(), bob_client.get()}) {
    const auto frames = client->drain(300ms);
    EXPECT_EQ(types_of(frames), (std::vector<std::string>{"dm_call_ended", "dm_channel_removed"}));
    for (const auto& frame : frames) EXPECT_EQ(frame.at("data").at("dm_channel_id").as_string(), dm);
  }
  EXPECT_EQ(friend_ids(api(alice, "GET", "/friends")), std::vector<std::string>{"system-tovik"});
  for (const auto& user : {alice, bob}) EXPECT_EQ(conversation_ids(api(user, "GET", "/dms")), std::vector<std::string>{});
  EXPECT_EQ(api(alice, "GET", "/channels/" + dm + "/messages").status, 404);
  EXPECT_EQ(answer(api(alice, "DELETE", "/friends/" + bob.id)), refusal(404, "Not friends with this user"));

  // A withdrawn request leaves a blocked conversation whole: only its blocker's unblock ends a block.
  const std::string blocked = open_dm(carol, alice);
  next_about(*alice_client, "dm_channel_created", blocked);
  EXPECT_EQ(api(alice, "POST", "/dms/" + blocked + "/report-spam").status, 204);
  EXPECT_EQ(api(carol, "POST", "/friends/request", json::object{{"username", alice.name}}).status, 204);
  EXPECT_EQ(api(carol, "DELETE", "/friends/" + alice.id).status, 204);
  EXPECT_EQ(friend_ids(api(alice, "GET", "/friends/pending")), std::vector<std::string>{});
  EXPECT_EQ(conversation_ids(api(alice, "GET", "/dms/blocked")), std::vector<std::string>{blocked});
  EXPECT_EQ(answer(api(carol, "POST", "/dms", json::object{{"user_id", alice.id}})),
            refusal(403, "This user is not accepting messages"));
  for (const auto& type : arriving(*bob_client)) EXPECT_NE(type.rfind("dm_", 0), 0u) << type;
}

TEST_F(DirectConversations, EveryCallRefusalAndAnAcceptedCallOverTheGateway) {
  // alice and bob are friends, bob and carol too; alice and carol only share a message request.
  Base::befriend(alice, bob);
  Base::befriend(bob, carol);
  const std::string alice_bob = open_dm(alice, bob);
  const std::string bob_carol = open_dm(carol, bob);
  const std::string alice_carol = open_dm(alice, carol);

  auto alice_client = connect(alice);
  auto carol_client = connect(carol);
  quiet({alice_client.get(), carol_client.get()});
  EXPECT_EQ(refusal_of(*alice_client, "dm_call_start", alice_bob), "callee_offline");

  auto bob_1 = connect(bob);
  auto bob_2 = connect(bob);
  quiet({alice_client.get(), carol_client.get(), bob_1.get(), bob_2.get()});
  EXPECT_EQ(refusal_of(*alice_client, "dm_call_start", alice_carol), "not_friends");
  EXPECT_EQ(refusal_of(*carol_client, "dm_call_start", alice_bob), "dm_channel_not_found");
  EXPECT_EQ(refusal_of(*carol_client, "dm_call_accept", bob_carol), "no_pending_call");

  // The call rings every connection of the callee and answers the calling one.
  call(*alice_client, "dm_call_start", alice_bob);
  next_about(*alice_client, "dm_call_started", alice_bob);
  for (auto* ringing : {bob_1.get(), bob_2.get()}) {
    EXPECT_EQ(next_about(*ringing, "dm_call_incoming", alice_bob).at("caller").at("id").as_string(), alice.id);
  }

  // While it rings: nobody starts another one with either participant, and only the callee accepts.
  EXPECT_EQ(refusal_of(*bob_1, "dm_call_start", alice_bob), "call_already_in_progress");
  EXPECT_EQ(refusal_of(*bob_1, "dm_call_start", bob_carol), "caller_busy");
  EXPECT_EQ(refusal_of(*carol_client, "dm_call_start", bob_carol), "callee_busy");
  EXPECT_EQ(refusal_of(*alice_client, "dm_call_accept", alice_bob), "not_authorized");
  carol_client->send("dm_call_connect_failed", json::object{{"dm_channel_id", alice_bob}, {"reason", "ice"}});
  EXPECT_EQ(failure_code(*carol_client, alice_bob), "not_authorized");
  quiet({bob_1.get()});

  // Accepted: the same room and key for both, each with his own identity.
  call(*bob_2, "dm_call_accept", alice_bob);
  const auto mine = next_about(*alice_client, "dm_call_accepted", alice_bob);
  const auto theirs = next_about(*bob_2, "dm_call_accepted", alice_bob);
  expect_same_room_own_identities(mine, theirs, alice.id, bob.id, "dm:" + alice_bob);
  EXPECT_TRUE(arriving(*bob_1).empty()) << "the other connection only rang";
  EXPECT_EQ(refusal_of(*bob_1, "dm_call_accept", alice_bob), "call_already_active");

  // A participant who cannot reach the media server ends the call for both (the callee on the
  // connection that accepted).
  alice_client->send("dm_call_connect_failed", json::object{{"dm_channel_id", alice_bob}, {"reason", "ice"}});
  EXPECT_EQ(failure_code(*alice_client, alice_bob), "peer_connect_failed");
  EXPECT_EQ(failure_code(*bob_2, alice_bob), "peer_connect_failed");
  EXPECT_TRUE(arriving(*bob_1).empty());
  EXPECT_NE(server->output().find("dm call media connect failed for dm=" + alice_bob + " user=" + alice.id +
                                  " reason=ice"),
            std::string::npos);

  // The caller's own record cannot be read: the start fails and nothing rings.
  execute_raw_sql("DELETE FROM users WHERE id = '" + alice.id + "'");
  EXPECT_EQ(refusal_of(*alice_client, "dm_call_start", alice_bob), "database_error");
  EXPECT_TRUE(arriving(*bob_2).empty());
  EXPECT_TRUE(arriving(*carol_client).empty());
}

TEST_F(DirectCallsWithoutMedia, ACallWithoutAMediaServerIsRefusedToTheCallerAndRingsNobody) {
  Base::befriend(alice, bob);
  const std::string dm = open_dm(alice, bob);
  auto alice_client = connect(alice);
  auto bob_client = connect(bob);
  quiet({alice_client.get(), bob_client.get()});

  EXPECT_EQ(refusal_of(*alice_client, "dm_call_start", dm), "voice_not_configured");
  for (const auto& type : arriving(*bob_client)) EXPECT_NE(type.rfind("dm_call", 0), 0u) << type;
  // No call was left behind: the other side is refused the same way, not told one is in progress.
  EXPECT_EQ(refusal_of(*bob_client, "dm_call_start", dm), "voice_not_configured");
  EXPECT_EQ(refusal_of(*bob_client, "dm_call_accept", dm), "no_pending_call");
  for (const auto& type : arriving(*alice_client)) EXPECT_NE(type.rfind("dm_call", 0), 0u) << type;
}

TEST_F(DirectCallRinging, AnUnansweredRingEndsForBothButAnAcceptedCallStays) {
  Base::befriend(alice, bob);
  const std::string dm = open_dm(alice, bob);
  auto alice_client = connect(alice);
  auto bob_1 = connect(bob);
  auto bob_2 = connect(bob);
  quiet({alice_client.get(), bob_1.get(), bob_2.get()});

  // An accepted call outlives the ringing limit: two calls that started after it ring out
  // unanswered, one after the other, so the clean-up that ended the first has finished and would
  // have ended the accepted call as well.
  call(*alice_client, "dm_call_start", dm);
  next_about(*bob_1, "dm_call_incoming", dm);
  call(*bob_1, "dm_call_accept", dm);
  next_about(*alice_client, "dm_call_accepted", dm);
  const auto dave = Base::add_user("dave");
  Base::befriend(carol, dave);
  const std::string other_dm = open_dm(carol, dave);
  auto carol_client = connect(carol);
  auto dave_client = connect(dave);
  quiet({carol_client.get(), dave_client.get()});
  for (int ring = 0; ring < 2; ++ring) {
    call(*carol_client, "dm_call_start", other_dm);
    next_about(*carol_client, "dm_call_started", other_dm);
    next_about(*carol_client, "dm_call_ended", other_dm);
  }
  for (auto* client : {alice_client.get(), bob_1.get(), bob_2.get()}) {
    for (const auto& type : types_of(client->frames_until_pong())) EXPECT_NE(type, "dm_call_ended");
  }
  EXPECT_EQ(refusal_of(*bob_2, "dm_call_start", dm), "call_already_in_progress");
  call(*alice_client, "dm_call_end", dm);
  next_about(*bob_1, "dm_call_ended", dm);
  quiet({bob_2.get()});

  // Unanswered, it ends after the limit for the caller and every connection of the callee.
  const auto started = std::chrono::steady_clock::now();
  call(*alice_client, "dm_call_start", dm);
  next_about(*alice_client, "dm_call_started", dm);
  for (auto* client : {alice_client.get(), bob_1.get(), bob_2.get()}) {
    const auto ended = client->next_of("dm_call_ended", 10s);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->at("data").at("dm_channel_id").as_string(), dm);
  }
  EXPECT_GE(std::chrono::steady_clock::now() - started, ShortRinging::ringing_limit);
  EXPECT_EQ(refusal_of(*bob_1, "dm_call_accept", dm), "no_pending_call");
}

}  // namespace
}  // namespace tovik::test
