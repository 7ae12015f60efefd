/*
 * Checks the gateway's WebSocket behaviour against a running server: the upgrade, authentication,
 * closing, pings, limits, and who receives which event. Two suites each run their own server, one
 * of them with shortened timings for the tests that wait for a time-out. GatewayClient serves the
 * tests that work with parsed frames, while SilentClient speaks over a raw socket so that no
 * library answers a Ping or Close on its behalf. Connecting a user sends frames to that user and
 * to others, so several tests drain their clients first and only then count frames or expect
 * silence.
 */
#include <gtest/gtest.h>

#include <functional>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json.hpp>

#include "server/auth/jwt.hpp"
#include "server/db/pool.hpp"
#include "shared/ids.hpp"
#include "tests/integration/gateway_client.hpp"
#include "tests/integration/gateway_suite.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/server_process.hpp"

namespace tovik::test {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// The shipped timings, and shortened ones for the tests of pings and time-outs.
struct ShippedTimings {
  static constexpr std::string_view timings = "";
};
// The bounds below leave room for a loaded machine: the client's clock starts a little after the
// server's.
struct ShortTimings {
  // These constants repeat the values in `timings`: the server gets the string and the tests
  // compute their bounds from the constants, so both must change together. The read timeout spans
  // three ping intervals, which leaves room for a Ping before the connection is dropped.
  static constexpr auto first_frame_wait = 600ms;
  static constexpr auto ping_interval = 300ms;
  static constexpr auto read_timeout = 900ms;
  static constexpr std::string_view timings = "first_frame_wait=600ms,ping_interval=300ms,read_timeout=900ms";
};

using Gateway = GatewaySuite<ShippedTimings>;
using GatewayTimings = GatewaySuite<ShortTimings>;

// Builds the upgrade by hand so that a test can send an origin or key of its choosing. Without an
// origin the header is left out altogether. The key test finds the key by its exact text, so a
// change here must be made there as well.
std::string upgrade_request(std::uint16_t port, std::optional<std::string_view> origin) {
  std::string request = "GET /api/v1/ws HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  if (origin) request += "Origin: " + std::string(*origin) + "\r\n";
  return request + "\r\n";
}

// A client that authenticates and then neither sends nor answers anything: the raw bytes of the
// server's frames tell when its Pings come and when it gives up.
class SilentClient {
 public:
  SilentClient(std::uint16_t port, std::string_view token) {
    fd_ = test::connect_loopback(port);
    EXPECT_GE(fd_, 0);
    send_all(upgrade_request(port, std::nullopt));
    std::string head;
    // Reads one byte at a time to stop exactly behind the blank line; a larger read could swallow
    // the start of the first WebSocket frame, which watch() would then miss.
    while (head.find("\r\n\r\n") == std::string::npos) {
      char byte;
      if (::recv(fd_, &byte, 1, 0) != 1) break;
      head.push_back(byte);
    }
    EXPECT_TRUE(head.starts_with("HTTP/1.1 101")) << head;
    // The protocol requires frames from a client to be masked, so the auth frame goes through the
    // same helper as the Close.
    send_all(masked_text_frame(R"({"type":"auth","data":{"token":")" + std::string(token) + "\"}}"));
  }
  ~SilentClient() { ::close(fd_); }

  struct Outcome {
    // Times count from the start of the watch() call, not from the connection, and stay empty for
    // what was not seen. Only the first Ping and the first Close are recorded.
    std::optional<std::chrono::steady_clock::duration> first_ping;
    std::optional<std::chrono::steady_clock::duration> closed;  // the server's Close frame
    std::string close_payload;                                  // its code (two bytes) and reason
    // Set when recv reports the end of the stream or an error; empty when the limit ran out first.
    std::optional<std::chrono::steady_clock::duration> ended;
  };

  // Reads (never answering) until the server ends the connection or `limit` passes.
  Outcome watch(std::chrono::steady_clock::duration limit) {
    Outcome outcome;
    const auto start = std::chrono::steady_clock::now();
    std::string bytes;
    while (std::chrono::steady_clock::now() - start < limit) {
      pollfd polled{fd_, POLLIN, 0};
      // Waits in slices of 20 ms so that the limit is checked even while the server sends nothing.
      if (::poll(&polled, 1, 20) <= 0) continue;
      char chunk[4096];
      const auto got = ::recv(fd_, chunk, sizeof(chunk), 0);
      if (got <= 0) {
        outcome.ended = std::chrono::steady_clock::now() - start;
        break;
      }
      bytes.append(chunk, static_cast<std::size_t>(got));
      // One recv may bring several frames or part of one. Complete frames are cut off the front,
      // and an incomplete one stays in `bytes` until more arrives.
      while (bytes.size() >= 2) {  // server frames: unmasked, short or 16-bit lengths here
        // The low seven bits hold the length, or 126 to say that the next two bytes hold it, high
        // byte first: 0x7e 0x01 0x00 gives 256 with a 4-byte header. The casts keep bytes from
        // 0x80 up from turning negative where char is signed.
        std::size_t length = static_cast<unsigned char>(bytes[1]) & 0x7f;
        std::size_t header = 2;
        if (length == 126) {
          if (bytes.size() < 4) break;
          length = (static_cast<unsigned char>(bytes[2]) << 8) | static_cast<unsigned char>(bytes[3]);
          header = 4;
        }
        if (bytes.size() < header + length) break;
        // The low four bits of the first byte are the opcode, 9 for a Ping and 8 for a Close; the
        // mask removes the final-fragment bit, so 0x89 becomes 9.
        if ((bytes[0] & 0x0f) == 0x9 && !outcome.first_ping) outcome.first_ping = std::chrono::steady_clock::now() - start;
        if ((bytes[0] & 0x0f) == 0x8 && !outcome.closed) {
          outcome.closed = std::chrono::steady_clock::now() - start;
          outcome.close_payload = bytes.substr(header, length);
        }
        bytes.erase(0, header + length);
      }
    }
    return outcome;
  }

  // Sends a Close frame with `payload` (a code's two bytes and a reason).
  void send_close(std::string_view payload) { send_all(masked_frame('\x88', payload)); }

 private:
  void send_all(std::string_view data) {
    while (!data.empty()) {
      // send() may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
      // closed connection into an error instead of a SIGPIPE that would end the whole test
      // program.
      const auto sent = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (sent <= 0) return;
      data.remove_prefix(static_cast<std::size_t>(sent));
    }
  }

  static std::string masked_text_frame(std::string_view payload) { return masked_frame('\x81', payload); }
  static std::string masked_frame(char first_byte, std::string_view payload) {
    std::string frame{first_byte};
    // Payloads under 126 bytes put their length into the second byte, next to the mask bit. Longer
    // ones use the marker 126 and two length bytes: 200 bytes give 0xfe 0x00 0xc8. The payload
    // must stay below 65536 bytes, as the 64-bit form is not written.
    if (payload.size() < 126) {
      frame.push_back(static_cast<char>(0x80 | payload.size()));
    } else {
      frame.push_back(static_cast<char>(0x80 | 126));
      frame.push_back(static_cast<char>(payload.size() >> 8));
      frame.push_back(static_cast<char>(payload.size() & 0xff));
    }
    const char mask[4] = {0x12, 0x34, 0x56, 0x78};
    frame.append(mask, 4);
    // The four mask bytes repeat over the payload, so byte 4 uses mask[0] again: a leading '{'
    // (0x7b) is sent as 0x7b ^ 0x12 = 0x69. The receiver undoes it with the mask carried in the
    // frame, so a fixed mask works.
    for (std::size_t i = 0; i < payload.size(); ++i) frame.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
    return frame;
  }

  int fd_ = -1;
};

TEST_F(Gateway, UpgradeChecksTheOrigin) {
  // The raw request shows the whole refusal, including its empty body; GatewayClient reports the
  // status alone.
  const auto foreign = parse_response(send_raw(server->port(), upgrade_request(server->port(), "https://evil.example")));
  EXPECT_EQ(foreign.status, 403);
  EXPECT_EQ(foreign.body, "");
  const auto not_ascii = parse_response(send_raw(server->port(), upgrade_request(server->port(), "https://\xc3\xa9.example")));
  EXPECT_EQ(not_ascii.status, 403);

  // A request with no Origin header at all is accepted, just like one from the allowed origin.
  EXPECT_TRUE(GatewayClient::open(server->port()));
  EXPECT_TRUE(GatewayClient::open(server->port(), std::string(allowed_origin)));
  const auto refused = GatewayClient::open(server->port(), "https://evil.example");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status, 403);
}

TEST_F(Gateway, KeysThatAreNotSixteenBytesAreRefused) {
  const auto request = [&](std::string_view key) {
    std::string text = upgrade_request(server->port(), std::nullopt);
    const std::string sample = "dGhlIHNhbXBsZSBub25jZQ==";
    return text.replace(text.find(sample), sample.size(), key);
  };
  // Four base64 characters carry 3 bytes, and 24 characters with a single '=' carry 17. The second
  // key is the valid one without its padding, which is refused as well.
  for (const char* key : {"AAAA", "dGhlIHNhbXBsZSBub25jZQ", "dGhlIHNhbXBsZSBub25jZSE=", "not base64 at all!!!!!=", ""}) {
    EXPECT_EQ(parse_response(send_raw(server->port(), request(key))).status, 400) << key;
  }
  // The valid key goes through the same helper and gets 101, so the refusals above are due to the
  // key and not to the rest of the request.
  EXPECT_EQ(parse_response(send_raw(server->port(), request("dGhlIHNhbXBsZSBub25jZQ==")).substr(0, 200)).status, 101);
}

// The answer to a client's Close: its code echoed, 1002 for a code past 4999, 1007 for a reason
// that is not UTF-8.
TEST_F(Gateway, ClosesAreAnsweredWithTheRightCode) {
  const auto alice = add_user("alice");
  // A Close payload is a two-byte code, high byte first, then the reason: 0x03e8 is 1000, 0x1388
  // is 5000, 0x03ea is 1002 and 0x03ef is 1007. The literals are split behind the code because a
  // letter such as the b of "bye" would be read as part of the hex escape. The explicit lengths
  // count code and reason: 2 + 18 = 20 for "Invalid close code".
  const struct {
    const char* name;
    std::string sent;
    std::string answer;
  } cases[] = {
      {"normal", std::string("\x03\xe8" "bye", 5), std::string("\x03\xe8", 2)},
      {"code 5000", std::string("\x13\x88" "x", 3), std::string("\x03\xea" "Invalid close code", 20)},
      {"code 65535", std::string("\xff\xff", 2), std::string("\x03\xea" "Invalid close code", 20)},
      {"reason not UTF-8", std::string("\x03\xe8\xff\xfe", 4), std::string("\x03\xef" "Close reason is not UTF-8", 27)},
  };
  for (const auto& c : cases) {
    // Each case needs its own connection, since the Close it sends ends it.
    SilentClient client(server->port(), alice.token);
    client.watch(300ms);  // the snapshots
    client.send_close(c.sent);
    const auto outcome = client.watch(3s);
    ASSERT_TRUE(outcome.closed) << c.name;
    EXPECT_EQ(outcome.close_payload, c.answer) << c.name;
  }
}

TEST_F(Gateway, PlainGetIsRefusedAsNoUpgrade) {
  const auto response = server->get("/api/v1/ws");
  EXPECT_EQ(response.status, 400);
  EXPECT_EQ(response.body, "Connection header did not include 'upgrade'");
}

TEST_F(Gateway, BadFirstFramesAreClosedWithoutAReason) {
  const auto alice = add_user("alice");
  struct Case {
    std::string what;
    std::function<void(GatewayClient&)> send;
  };
  // The binary frame and the frame of another type carry a valid token, so only their kind can be
  // the cause of the close.
  const std::vector<Case> cases{
      {"bad token", [](GatewayClient& c) { c.send_text(R"({"type":"auth","data":{"token":"nope"}})"); }},
      {"binary frame", [&](GatewayClient& c) { c.send_binary(R"({"type":"auth","data":{"token":")" + alice.token + "\"}}"); }},
      {"other type", [&](GatewayClient& c) { c.send_text(R"({"type":"ping","data":{"token":")" + alice.token + "\"}}"); }},
      {"ping frame", [](GatewayClient& c) { c.send_ping(); }},
  };
  for (const auto& [what, send] : cases) {
    auto client = GatewayClient::open(server->port());
    ASSERT_TRUE(client) << what;
    send(**client);
    EXPECT_TRUE((*client)->wait_closed(3s)) << what;
    EXPECT_TRUE((*client)->got_close_frame()) << what;
    // Text frames that came before the close would still be queued, so an empty drain shows that
    // the server sent none.
    EXPECT_TRUE((*client)->drain(100ms).empty()) << what;
  }
}

TEST_F(Gateway, RevokedTokenIsClosed) {
  const auto alice = add_user("alice");
  // The token was made before the version in the user's row went up, so it is refused for its age
  // in versions and not for its form.
  exec("UPDATE users SET token_version = token_version + 1 WHERE id = ?", {alice.id});
  auto client = GatewayClient::open_authenticated(server->port(), alice.token);
  ASSERT_TRUE(client);
  EXPECT_TRUE(client->wait_closed(3s));
  EXPECT_TRUE(client->drain(100ms).empty());
}

TEST_F(GatewayTimings, SilenceAfterTheUpgradeIsClosedOnceTheFirstFrameWaitRunsOut) {
  auto client = GatewayClient::open(server->port());
  ASSERT_TRUE(client);
  const auto start = std::chrono::steady_clock::now();
  // With a wait of 600 ms the connection must still be open after 400 ms, and at least 450 ms must
  // have passed at the close. The lower bounds sit under 600 because the server's clock started
  // before `start` was taken.
  EXPECT_FALSE((*client)->wait_closed(ShortTimings::first_frame_wait * 2 / 3));
  EXPECT_TRUE((*client)->wait_closed(3s));
  EXPECT_TRUE((*client)->got_close_frame());
  EXPECT_GE(std::chrono::steady_clock::now() - start, ShortTimings::first_frame_wait * 3 / 4);
}

TEST_F(Gateway, GoodAuthGetsSnapshotsAndIsAnnouncedToCoMembers) {
  const auto alice = add_user("alice");
  const auto bob = add_user("bob", "busy");
  add_server(alice, {bob});
  // Bob connects first, so that he shows up in Alice's snapshot and is there to hear her arrive.
  // connect() has already taken his own presence_update, so the next one he reads is hers.
  auto bob_client = connect(bob);

  auto alice_client = GatewayClient::open_authenticated(server->port(), alice.token);
  ASSERT_TRUE(alice_client);
  const auto first = alice_client->next();
  ASSERT_TRUE(first);
  // Comparing the serialized text also fixes the order of the keys and the absence of further
  // fields.
  EXPECT_EQ(json::serialize(*first),
            R"({"type":"presence_bulk","data":[{"user_id":")" + bob.id + R"(","status":"busy"}]})");
  const auto own = alice_client->next();
  ASSERT_TRUE(own);
  EXPECT_EQ(own->at("type").as_string(), "presence_update");

  const auto announced = bob_client->next_of("presence_update");
  ASSERT_TRUE(announced);
  EXPECT_EQ(json::serialize(*announced),
            R"({"type":"presence_update","data":{"user_id":")" + alice.id + R"(","status":"online"}})");
}

TEST_F(GatewayTimings, PingsEveryPingIntervalAndDropsAClientSilentForTheReadTimeout) {
  const auto alice = add_user("alice");
  SilentClient client(server->port(), alice.token);
  const auto outcome = client.watch(10s);
  ASSERT_TRUE(outcome.first_ping);
  // The first Ping must fall between 225 and 900 ms, so it comes before the connection is given
  // up.
  EXPECT_GE(*outcome.first_ping, ShortTimings::ping_interval * 3 / 4);
  EXPECT_LT(*outcome.first_ping, ShortTimings::read_timeout);
  // Told with a Close frame (1001, "Idle timeout"), not a bare end of the stream; the stream ends
  // after it even though this client never answers.
  ASSERT_TRUE(outcome.closed);
  // The bounds are 750 ms and 3.9 s for a timeout of 900 ms. This client sends nothing after its
  // auth frame, so nothing restarts the server's wait.
  EXPECT_GE(*outcome.closed, ShortTimings::read_timeout * 5 / 6);
  EXPECT_LT(*outcome.closed, ShortTimings::read_timeout + 3s);
  EXPECT_EQ(outcome.close_payload, std::string("\x03\xe9Idle timeout", 14));
  ASSERT_TRUE(outcome.ended);
  EXPECT_GE(*outcome.ended, *outcome.closed);
  // The reason in the log is a fixed label: it says 45s although this server runs with 900 ms.
  const auto logged = [&] { return server->output().find(R"("reason":"read_timeout_45s")") != std::string::npos; };
  // Polls for up to 2 s (40 times 50 ms), since the line may reach the output after the client has
  // seen the end.
  for (int i = 0; i < 40 && !logged(); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(logged());
}

TEST_F(Gateway, PingIsAnsweredOnThatConnectionOnly) {
  const auto alice = add_user("alice");
  auto first = connect(alice);
  auto second = connect(alice);
  first->drain(200ms);
  second->drain(200ms);

  first->send_text(R"({"type":"ping","data":null})");
  const auto pong = first->next();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->at("type").as_string(), "pong");
  // Both connections belong to the same user, so this shows that the answer goes by connection and
  // not by user.
  EXPECT_TRUE(second->drain(300ms).empty());
}

TEST_F(Gateway, FloodsAndGarbageAreAnsweredWithErrors) {
  const auto alice = add_user("alice");
  auto client = connect(alice);
  client->drain(200ms);

  client->send_text("this is not json");
  auto error = client->next_of("error");
  ASSERT_TRUE(error);
  EXPECT_EQ(error->at("data").at("message").as_string(), "Invalid message format");

  // The garbage frame and the first 29 pings make 30 accepted frames; the thirtieth ping is the
  // 31st frame and gets the error.
  for (int i = 0; i < 30; ++i) client->send_text(R"({"type":"ping","data":null})");
  const auto answers = client->drain(500ms);
  std::vector<std::string> expected_types(29, "pong");  // the garbage frame was the window's first
  expected_types.push_back("error");
  EXPECT_EQ(types_of(answers), expected_types);
  ASSERT_FALSE(answers.empty());
  EXPECT_EQ(answers.back().at("data").at("message").as_string(), "Rate limited");
  // Going over the limit costs the frame its answer but leaves the connection open.
  EXPECT_FALSE(client->wait_closed(100ms));
}

TEST_F(Gateway, OversizedFramesEndTheConnection) {
  const auto alice = add_user("alice");
  auto client = connect(alice);
  // Any end of the connection passes here, with or without a Close frame.
  client->send_text(std::string(70000, ' '));
  EXPECT_TRUE(client->wait_closed(3s));
}

TEST_F(Gateway, ClosingTheLastConnectionAnnouncesOfflineAndClearsTheActivity) {
  const auto alice = add_user("alice");
  const auto bob = add_user("bob");
  befriend(alice, bob);
  auto bob_client = connect(bob);
  auto alice_first = connect(alice);
  auto alice_second = connect(alice);
  // The activity is set through the connection that closes first, so the silence after that close
  // also shows that the activity outlives the connection it came from.
  alice_first->send("activity_update", {{"name", "Chess"}, {"started_at", "2024-01-01T00:00:00Z"}});
  const auto activity = bob_client->next_of("activity_update");
  ASSERT_TRUE(activity);
  EXPECT_EQ(activity->at("data").at("name").as_string(), "Chess");
  bob_client->drain(200ms);

  alice_first->close();
  // Alice still has her second connection, so Bob must hear nothing yet.
  EXPECT_TRUE(bob_client->drain(500ms).empty());

  alice_second->close();
  const auto frames = bob_client->drain(1s);
  // Exactly two frames, the offline status ahead of the cleared activity; a repeated announcement
  // would fail the count.
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(json::serialize(frames[0]),
            R"({"type":"presence_update","data":{"user_id":")" + alice.id + R"(","status":"offline"}})");
  EXPECT_EQ(json::serialize(frames[1]), R"({"type":"activity_clear","data":{"user_id":")" + alice.id + R"("}})");
  EXPECT_NE(server->output().find(R"("event":"ws_connection_removed")"), std::string::npos);
}

TEST_F(Gateway, TypingAndActivitiesReachExactlyTheirAudience) {
  const auto alice = add_user("alice");
  const auto bob = add_user("bob");
  const auto carol = add_user("carol");  // in another server, not a co-member
  const auto dave = add_user("dave");    // alice's friend, no shared server
  const auto shared = add_server(alice, {bob});
  add_server(carol, {});
  // The friendship row names Dave first, so Alice's activity has to reach a friend from the far
  // side of the row.
  befriend(dave, alice);
  const auto general = add_channel(shared, "general");

  auto alice_client = connect(alice);
  auto alice_other = connect(alice);
  auto bob_client = connect(bob);
  auto carol_client = connect(carol);
  auto dave_client = connect(dave);
  // Drained only after all five have connected, because each arrival may announce itself to
  // clients that connected earlier.
  for (auto* client : {&alice_client, &alice_other, &bob_client, &carol_client, &dave_client}) (*client)->drain(300ms);

  alice_client->send("typing_start", {{"channel_id", general}});
  const std::string typing = R"({"type":"user_typing","data":{"channel_id":")" + general + R"(","user_id":")" +
                             alice.id + R"(","username":")" + alice.name + R"("}})";
  // The typing frame goes to every connection of the server's members, the sender's own included.
  for (auto* client : {&alice_client, &alice_other, &bob_client}) {
    const auto frame = (*client)->next();
    ASSERT_TRUE(frame);
    EXPECT_EQ(json::serialize(*frame), typing);
  }

  alice_client->send("activity_update", {{"name", "  Chess  "}, {"started_at", "now"}, {"kind", "game"}});
  // Co-members and friends get the activity, with the name trimmed. For Dave this is also the
  // check that no typing frame came first, since next() would have returned it.
  for (auto* client : {&bob_client, &dave_client}) {
    const auto frame = (*client)->next();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->at("type").as_string(), "activity_update");
    EXPECT_EQ(frame->at("data").at("name").as_string(), "Chess");
  }
  for (auto* client : {&alice_client, &alice_other, &bob_client, &carol_client, &dave_client}) {
    // Catches what went too far: anything at all for Carol, the activity coming back to Alice, or
    // a second copy for Bob or Dave.
    EXPECT_TRUE((*client)->drain(300ms).empty());
  }
}

TEST_F(Gateway, MessageFramesReachTheChannelSubscribers) {
  const auto alice = add_user("alice");
  const auto bob = add_user("bob");
  const auto server_row = add_server(alice, {bob});
  const auto general = add_channel(server_row, "general");
  auto alice_client = connect(alice);
  auto bob_client = connect(bob);
  bob_client->drain(300ms);

  // Bob has sent nothing but his auth frame, so being a member is enough to receive the channel's
  // messages.
  alice_client->send("send_message", {{"channel_id", general}, {"content", "hi"}, {"nonce", ""}});
  const auto message = bob_client->next_of("new_message");
  ASSERT_TRUE(message);
  EXPECT_EQ(message->at("data").at("content").as_string(), "hi");
  EXPECT_EQ(message->at("data").at("author_id").as_string(), alice.id);
}

TEST_F(Gateway, HidingAChannelStopsItsEventsAndResendsTheChannelList) {
  const auto owner = add_user("owner");
  const auto bob = add_user("bob");
  const auto server_row = add_server(owner, {bob});
  const auto general = add_channel(server_row, "general");
  const auto secret = add_channel(server_row, "secret");
  auto bob_client = connect(bob);
  bob_client->drain(300ms);

  const auto post = [&](const std::string& channel, const std::string& text) {
    const auto answer = server->post_json("/api/v1/channels/" + channel + "/messages",
                                          json::serialize(json::object{{"content", text}, {"nonce", ""}}),
                                          bearer(owner));
    EXPECT_EQ(answer.status, 201) << answer.body;
  };
  // Shows that Bob does receive this channel's messages before it is hidden; without it the later
  // silence would prove nothing.
  post(secret, "before");
  const auto before = bob_client->next_of("new_message");
  ASSERT_TRUE(before);
  EXPECT_EQ(before->at("data").at("content").as_string(), "before");

  const auto changed = server->request(
      "PUT", "/api/v1/channels/" + secret + "/overrides/" + server_row.default_role,
      json::serialize(json::object{{"role_id", server_row.default_role}, {"allow", 0}, {"deny", 1}}),
      {{"authorization", "Bearer " + owner.token}, {"content-type", "application/json"}});
  ASSERT_LT(changed.status, 300) << changed.body;
  // Also the point of synchronization: once Bob has the new list, the change has reached his
  // connection and the posts below can test it.
  const auto sync = bob_client->next_of("server_channels_sync");
  ASSERT_TRUE(sync);
  std::vector<std::string> channels;
  for (const auto& channel : sync->at("data").at("channels").as_array()) channels.emplace_back(channel.at("id").as_string());
  EXPECT_EQ(channels, std::vector<std::string>{general});

  post(secret, "after");
  // Posted second as a marker: had "after" been delivered, next_of would return it first and the
  // content check would fail. This avoids waiting for a silent period.
  post(general, "still visible");
  const auto next_message = bob_client->next_of("new_message");
  ASSERT_TRUE(next_message);
  EXPECT_EQ(next_message->at("data").at("content").as_string(), "still visible");
}

}  // namespace
}  // namespace tovik::test
