// Messaging against the real server: a server made and joined through the API, messages created over
// HTTP, the gateway, polls and uploads at once, paging, the content limit, pins, reactions, polls,
// read markers, and a channel hidden by an override.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "tests/integration/gateway_client.hpp"
#include "tests/integration/servers_fixture.hpp"
#include "tests/support/multipart_body.hpp"

namespace tovik::test {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using tovik::testing::MultipartBody;

// Runs the server for two users in one shared server and compares what they send with what the
// API, the messages table and open sockets give back. SetUp creates the server as the owner, lets
// the member join by invite and keeps the id of the channel named general, which send and
// stored_messages then work on. A new server before each test is why message sequences can be
// expected to start at 1. Sockets from connect have to be open before the messages they should
// witness are sent, since the tests compare the frames that arrive afterwards.
class MessagingFlow : public ServersApi {
 protected:
  void SetUp() override {
    owner_ = add_user("owner");
    member_ = add_user("member");
    const auto server = create_server(owner_);
    server_id_ = std::string(server.at("id").as_string());
    join(member_, first_invite_code(owner_, server_id_));
    // Listed with the member's token, so finding the channel also shows that the join took effect.
    const auto channels = json_of(get("/servers/" + server_id_ + "/channels", member_));
    for (const auto& channel : channels.as_array()) {
      if (channel.at("name") == "general") general_ = std::string(channel.at("id").as_string());
    }
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test builds paths from
    // an empty channel id.
    ASSERT_FALSE(general_.empty()) << json::serialize(channels);
  }

  // Serializing through Boost.JSON escapes quotes and control characters, so content needs no
  // escaping by the caller.
  static std::string message_body(const std::string& content) {
    return json::serialize(json::object{{"content", content}, {"nonce", ""}});
  }

  HttpResponse send(const User& user, const std::string& content) {
    return post("/channels/" + general_ + "/messages", user, message_body(content));
  }

  // A gateway connection whose start-up snapshots have arrived (its subscriptions are in place).
  std::unique_ptr<GatewayClient> connect(const User& user) {
    auto client = GatewayClient::open_authenticated(server_->port(), user.token);
    // The ASSERT macros need a function returning void, so a failed open is recorded here and the
    // null pointer is returned.
    EXPECT_TRUE(client);
    if (client) {
      EXPECT_TRUE(client->next_of("presence_update"));
      // Discards the remaining start-up frames, so that later reads see what the test itself
      // caused.
      client->drain(200ms);
    }
    return client;
  }

  // Counts rows directly in the database. A failed query gives -1, which is below any expected
  // total, so the waiting loops try again instead of taking it for a result.
  std::int64_t stored_messages() {
    return db().query_one<std::int64_t>("SELECT COUNT(*) FROM messages WHERE channel_id = ?", general_).value_or(-1);
  }

  User owner_;
  User member_;
  std::string server_id_;
  std::string general_;
};

// Twenty threads post 15 messages each, so the table and one watcher's frames must both hold
// sequences 1 to 300, with no gap and no repeat.
TEST_F(MessagingFlow, ConcurrentSendersOverHttpAndTheGatewayGetSequencesOneToN) {
  constexpr int http_senders = 10;
  constexpr int socket_senders = 10;
  constexpr int per_sender = 15;  // under the gateway's 30 frames per 5 seconds

  std::vector<std::unique_ptr<GatewayClient>> sockets;
  // Opened before the threads start, one socket for each sending thread, so no two threads write
  // to the same client.
  for (int i = 0; i < socket_senders; ++i) sockets.push_back(connect(i % 2 == 0 ? owner_ : member_));
  auto watcher = connect(owner_);

  std::vector<std::thread> threads;
  for (int s = 0; s < http_senders; ++s) {
    // The sender number is copied because the loop variable changes while threads run; the rest
    // can be captured by reference because the threads are joined before the test ends.
    threads.emplace_back([&, s] {
      for (int i = 0; i < per_sender; ++i) {
        const auto answer = send(s % 2 == 0 ? member_ : owner_, "http " + std::to_string(s));
        EXPECT_EQ(answer.status, 201) << answer.body;
      }
    });
  }
  for (int s = 0; s < socket_senders; ++s) {
    threads.emplace_back([&, s] {
      for (int i = 0; i < per_sender; ++i) {
        sockets[s]->send("send_message", {{"channel_id", general_}, {"content", "socket"}, {"nonce", ""}});
      }
    });
  }
  for (auto& thread : threads) thread.join();

  constexpr int total = (http_senders + socket_senders) * per_sender;
  // The socket senders read no answer, so their messages may still be on the way after the join.
  // This waits up to about 10 seconds; running out is not a failure in itself, but the comparison
  // below then fails.
  for (int tries = 0; tries < 100 && stored_messages() < total; ++tries) std::this_thread::sleep_for(100ms);
  auto stored = db().query_all<std::int64_t>("SELECT sequence FROM messages WHERE channel_id = ? ORDER BY sequence",
                                             general_);
  ASSERT_TRUE(stored);
  std::vector<std::int64_t> expected(total);
  for (int i = 0; i < total; ++i) expected[i] = i + 1;
  EXPECT_EQ(*stored, expected);

  std::vector<std::int64_t> announced;
  for (const auto& frame : watcher->drain(500ms)) {
    if (frame.at("type") == "new_message") announced.push_back(frame.at("data").at("sequence").as_int64());
  }
  // Sorting leaves arrival order out of this check, which covers missing and repeated frames.
  std::ranges::sort(announced);
  EXPECT_EQ(announced, expected);
}

// Many senders at once, through every route that creates a message (a plain post over HTTP and the
// gateway, a poll, an upload): every connection sees the channel's messages in the order they were
// committed (their sequence), none missing.
TEST_F(MessagingFlow, FramesOfOneChannelArriveInCommitOrderOnEveryConnection) {
  constexpr int per_sender = 15;  // under the gateway's 30 frames per 5 seconds
  constexpr int socket_senders = 4;
  std::vector<std::unique_ptr<GatewayClient>> sockets;
  for (int i = 0; i < socket_senders; ++i) sockets.push_back(connect(i % 2 == 0 ? owner_ : member_));
  std::vector<std::unique_ptr<GatewayClient>> watchers;
  for (int i = 0; i < 3; ++i) watchers.push_back(connect(i % 2 == 0 ? owner_ : member_));

  const std::string poll_body = R"({"question":"Tea?","options":["Yes","No"],"content":"","nonce":""})";
  MultipartBody upload_form;
  upload_form.field("content", "upload").file("file", "note.txt", "some bytes", "text/plain");
  const std::string upload_body = upload_form.finish();
  struct Route {
    const char* name;
    int senders;
    std::function<HttpResponse(const User&)> create;
  };
  // The order matters: the counts at the end take polls from index 1 and uploads from index 2.
  // With 6 + 3 + 3 HTTP senders and 4 sockets, the total is 16 * 15 = 240 messages, 45 of them
  // polls and 45 uploads.
  const std::vector<Route> routes = {
      {"message", 6, [&](const User& user) { return send(user, "http"); }},
      {"poll", 3, [&](const User& user) { return post("/channels/" + general_ + "/poll", user, poll_body); }},
      {"upload", 3,
       [&](const User& user) {
         return call("POST", "/channels/" + general_ + "/upload", user, upload_body, upload_form.content_type());
       }},
  };

  std::vector<std::thread> threads;
  int http_senders = 0;
  for (const auto& route : routes) {
    for (int s = 0; s < route.senders; ++s, ++http_senders) {
      // Capturing route by reference is valid past this iteration because it names an element of
      // routes, which outlives the threads.
      threads.emplace_back([&, s] {
        for (int i = 0; i < per_sender; ++i) {
          const auto answer = route.create(s % 2 == 0 ? member_ : owner_);
          EXPECT_EQ(answer.status, 201) << route.name << ": " << answer.body;
        }
      });
    }
  }
  for (int s = 0; s < socket_senders; ++s) {
    threads.emplace_back([&, s] {
      for (int i = 0; i < per_sender; ++i) {
        sockets[s]->send("send_message", {{"channel_id", general_}, {"content", "socket"}, {"nonce", ""}});
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const int total = (http_senders + socket_senders) * per_sender;
  for (int tries = 0; tries < 100 && stored_messages() < total; ++tries) std::this_thread::sleep_for(100ms);

  std::vector<std::int64_t> expected(total);
  for (int i = 0; i < total; ++i) expected[i] = i + 1;
  for (auto& watcher : watchers) {
    std::vector<std::int64_t> announced;
    int polls = 0;
    int uploads = 0;
    for (const auto& frame : watcher->drain(500ms)) {
      if (frame.at("type") != "new_message") continue;
      const auto& data = frame.at("data").as_object();
      announced.push_back(data.at("sequence").as_int64());
      // A missing poll field and a null one both count as no poll.
      if (const auto* poll = data.if_contains("poll"); poll && !poll->is_null()) ++polls;
      if (const auto* files = data.if_contains("attachments"); files && !files->as_array().empty()) ++uploads;
    }
    // Compared unsorted, so sequence 2 arriving before 1 fails even when nothing is missing.
    EXPECT_EQ(announced, expected);
    EXPECT_EQ(polls, routes[1].senders * per_sender);
    EXPECT_EQ(uploads, routes[2].senders * per_sender);
  }
}

TEST_F(MessagingFlow, HistoryPagesAndTheContentLimit) {
  for (int i = 1; i <= 7; ++i) ASSERT_EQ(send(member_, "m" + std::to_string(i)).status, 201);
  // One byte over the limit is refused and exactly 12000 is accepted. The refused message must not
  // use up a sequence: seven short messages and the long one make the newest 8.
  const auto too_long = send(member_, std::string(12001, 'x'));
  EXPECT_EQ(refusal(too_long), "400 Message content exceeds 12000 bytes");
  EXPECT_EQ(send(member_, std::string(12000, 'x')).status, 201);

  // The bound is exclusive and the page runs oldest first: before 6 with a limit of 3 gives
  // sequences 3, 4 and 5.
  const auto page = json_of(get("/channels/" + general_ + "/messages?before=6&limit=3", member_));
  ASSERT_EQ(page.as_array().size(), 3u);
  EXPECT_EQ(page.at(0).at("content"), "m3");
  EXPECT_EQ(page.at(2).at("content"), "m5");
  const auto newest = json_of(get("/channels/" + general_ + "/messages?limit=1", member_));
  EXPECT_EQ(newest.at(0).at("sequence"), 8);
}

TEST_F(MessagingFlow, PinsReactionsPollsAndReadMarkersThroughTheApi) {
  const auto sent = json_of(send(member_, "pin me"));
  const std::string message_id(sent.at("id").as_string());
  const std::string base = "/channels/" + general_ + "/messages/" + message_id;

  EXPECT_EQ(refusal(post(base + "/pin", member_, "")), "403 Missing MANAGE_MESSAGES permission");
  EXPECT_EQ(post(base + "/pin", owner_, "").status, 204);
  EXPECT_EQ(json_of(get("/channels/" + general_ + "/pins", member_)).at(0).at("id").as_string(), message_id);

  const auto reacted = call("PUT", base + "/reactions/%F0%9F%91%8D", member_);
  ASSERT_EQ(reacted.status, 200) << reacted.body;
  EXPECT_EQ(json_of(reacted), json::parse(R"([{"emoji":"👍","count":1,"users":[")" + member_.id + R"("]}])"));
  // The path decodes to "a b", which is refused as an emoji.
  EXPECT_EQ(refusal(call("PUT", base + "/reactions/a%20b", member_)), "400 Invalid emoji");

  const auto poll = post("/channels/" + general_ + "/poll", member_,
                         R"({"question":"Tea?","options":["Yes","No"],"content":"","nonce":""})");
  ASSERT_EQ(poll.status, 201) << poll.body;
  const auto poll_json = json_of(poll);
  // The id at the top of the answer addresses the poll in later calls, while the option ids sit
  // inside its poll object.
  const std::string poll_id(poll_json.at("id").as_string());
  const std::string yes(poll_json.at("poll").at("options").at(0).at("id").as_string());
  const auto voted = json_of(post("/polls/" + poll_id + "/vote", owner_, R"({"option_ids":[")" + yes + R"("]})"));
  EXPECT_EQ(voted.at("options").at(0).at("vote_count"), 1);
  EXPECT_EQ(post("/polls/" + poll_id + "/close", member_, "").status, 200);
  // The option list is empty, yet the refusal names the closed poll.
  EXPECT_EQ(refusal(post("/polls/" + poll_id + "/vote", owner_, R"({"option_ids":[]})")), "403 This poll has closed");

  EXPECT_EQ(call("PUT", "/read-markers", member_, R"({"channel_id":")" + general_ + R"(","sequence":2})").status, 200);
  // Moving the marker back from 2 to 1 is answered with 200 but has no effect: the stored value
  // stays 2.
  EXPECT_EQ(call("PUT", "/read-markers", member_, R"({"channel_id":")" + general_ + R"(","sequence":1})").status, 200);
  EXPECT_EQ(json_of(get("/read-markers", member_)).at(general_), 2);
}

TEST_F(MessagingFlow, AChannelHiddenByAnOverrideLeavesTheListHistoryAndLiveEvents) {
  ASSERT_EQ(send(owner_, "before").status, 201);
  // Connected after "before" was sent and before the override, so the socket sees the change live
  // and that first message is not among its new frames.
  auto member_socket = connect(member_);
  const auto everyone = db().query_one<std::string>(
      "SELECT id FROM roles WHERE server_id = ? AND is_default = 1", server_id_);
  ASSERT_TRUE(everyone);

  const auto hidden = call("PUT", "/channels/" + general_ + "/overrides/" + *everyone, owner_,
                           json::serialize(json::object{{"role_id", *everyone}, {"allow", 0}, {"deny", 1}}));
  ASSERT_EQ(hidden.status, 204) << hidden.body;
  // Waiting for this frame ensures the member's socket has been told of the change before the next
  // message is sent.
  const auto sync = member_socket->next_of("server_channels_sync");
  ASSERT_TRUE(sync);
  for (const auto& channel : sync->at("data").at("channels").as_array()) EXPECT_NE(channel.at("id").as_string(), general_);
  const auto listed = json_of(get("/servers/" + server_id_ + "/channels", member_));
  for (const auto& channel : listed.as_array()) {
    EXPECT_NE(channel.at("id").as_string(), general_);
  }
  EXPECT_EQ(refusal(get("/channels/" + general_ + "/messages", member_)), "403 Missing permission");

  // The owner can still post, so the member's lack of a new_message frame is not due to a failed
  // send.
  ASSERT_EQ(send(owner_, "after").status, 201);
  for (const auto& frame : member_socket->drain(500ms)) EXPECT_NE(frame.at("type"), "new_message");
}

}  // namespace
}  // namespace tovik::test
