/*
 * Plays one user's whole exchange with the assistant against a running server process. The fixture
 * starts two loopback HTTPS servers, points the server at them through its environment and
 * registers a user whose token the later calls carry. The test then runs as one sequence in which
 * each stage needs what an earlier one left: the conversation id, the relay's address, the parsed
 * answer, the frames queued on the gateway connection. Its stages therefore cannot be reordered or
 * run alone.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "tests/base/support/loopback_http_server.hpp"
#include "tests/base/support/test_certificates.hpp"
#include "tests/integration/gateway_client.hpp"
#include "tests/support/server_process.hpp"
#include "tests/support/prerequisite.hpp"

namespace tovik::test {
namespace {

namespace json = boost::json;
using tovik::testing::LoopbackHttpServer;
using tovik::testing::RecordedRequest;
using tovik::testing::ScriptedResponse;
using tovik::testing::TestCertificates;
using tovik::testing::TlsFiles;

constexpr std::string_view assistant_id = "system-tovik";
constexpr std::string_view reply_text = "A tovik is a stack of stones marking the trail.";

// A user's conversation with the assistant on a real server whose attested relay reaches loopback
// HTTPS stand-ins of the service's router list and of one enclave's chat-completions endpoint, under
// their real names through the test build's host redirect. The user's client asks the enclave
// through the relay and posts the answer as the assistant's message, as the web client does.
class AssistantReply : public ::testing::Test {
 protected:
  void SetUp() override {
    // Checked before anything starts, because the redirect set below depends on a build with the
    // hooks.
    TOVIK_REQUIRE(::tovik::test::built_with_test_hooks, "needs a build with TOVIK_TEST_HOOKS");
    const TlsFiles tls{certificates_.cert_file(), certificates_.key_file()};
    routers_ = std::make_unique<LoopbackHttpServer>(
        [](const RecordedRequest&) {
          // This host name also stands in the certificate, the redirect entry and the enclave
          // header of the relayed request, so a change has to reach all four.
          return ScriptedResponse{200, "OK", {{"Content-Type", "application/json"}}, R"(["enclave-a.tinfoil.sh"])"};
        },
        tls);
    enclave_ = std::make_unique<LoopbackHttpServer>(
        [](const RecordedRequest&) {
          json::object completion{{"id", "chatcmpl-1"},
                                  {"object", "chat.completion"},
                                  {"choices", json::array{json::object{
                                                  {"index", 0},
                                                  {"message", {{"role", "assistant"}, {"content", reply_text}}},
                                                  {"finish_reason", "stop"}}}}};
          return ScriptedResponse{200, "OK",
                                  {{"Content-Type", "application/json"}, {"ehbp-response-nonce", "nonce-1"}},
                                  json::serialize(completion)};
        },
        tls);
    server_ = std::make_unique<TestServer>(
        EnvList{{"TINFOIL_API_KEY", "sk-service"},
                {"TINFOIL_ORIGIN", "https://inference.tinfoil.sh"},
                {"TOVIK_TEST_CA_FILE", certificates_.ca_file()},
                {"TOVIK_TEST_HOST_REDIRECT", routers_->redirect_entry("api.tinfoil.sh") + "," +
                                                 enclave_->redirect_entry("enclave-a.tinfoil.sh")}});
    user_ = register_user(*server_, "curious");
  }

  // A null body means that no body and no content type are sent, so this helper cannot send a JSON
  // null. The headers are taken by value, so appending the user's token leaves the caller's list
  // alone.
  HttpResponse api(std::string_view method, const std::string& path, const json::value& body = nullptr,
                   HeaderList headers = {}) const {
    headers.emplace_back("authorization", "Bearer " + user_.token);
    if (!body.is_null()) headers.emplace_back("content-type", "application/json");
    return server_->request(method, "/api/v1" + path, body.is_null() ? std::string() : json::serialize(body), headers);
  }

  TestCertificates certificates_{{"api.tinfoil.sh", "enclave-a.tinfoil.sh"}};
  std::unique_ptr<LoopbackHttpServer> routers_;
  std::unique_ptr<LoopbackHttpServer> enclave_;
  std::unique_ptr<TestServer> server_;
  RegisteredUser user_;
};

TEST_F(AssistantReply, TheEnclavesAnswerBecomesTheAssistantsMessageForTheUsersConnections) {
  auto client = GatewayClient::open_authenticated(server_->port(), user_.token);
  ASSERT_TRUE(client);
  // Waiting for this frame means the connection is live before the first message is posted, so
  // both messages can be awaited on it later.
  ASSERT_TRUE(client->next_of("presence_update"));

  const auto opened = api("POST", "/dms", json::object{{"user_id", assistant_id}});
  ASSERT_EQ(opened.status, 201) << opened.body;
  const auto conversation = json::parse(opened.body);
  const std::string dm(conversation.at("id").as_string());
  EXPECT_EQ(conversation.at("status").as_string(), "accepted");
  const auto question = api("POST", "/channels/" + dm + "/messages",
                            json::object{{"content", "what is a tovik?"}, {"nonce", "n-1"}});
  ASSERT_EQ(question.status, 201) << question.body;

  // The client finds the relay and sends its completion request through it.
  const auto config = json::parse(api("GET", "/ai/attested/config").body);
  ASSERT_TRUE(config.at("available").as_bool());
  // Serialized once and kept as a string, because the enclave's copy is compared with it character
  // by character.
  const std::string completion_request = json::serialize(json::object{
      {"model", config.at("model")},
      {"messages", json::array{json::object{{"role", "system"}, {"content", "You are Tovik AI."}},
                               json::object{{"role", "user"}, {"content", "what is a tovik?"}}}}});
  // Goes past the api helper, which would put its own prefix before the path the configuration
  // gives and serialize the body again.
  const auto relayed = server_->request(
      "POST", std::string(config.at("proxyBaseUrl").as_string()) + "/chat", completion_request,
      {{"authorization", "Bearer " + user_.token},
       {"content-type", "application/json"},
       {"x-tinfoil-enclave-url", "https://enclave-a.tinfoil.sh"},
       {"ehbp-encapsulated-key", "key-1"}});
  ASSERT_EQ(relayed.status, 200) << relayed.body;
  EXPECT_EQ(relayed.header("ehbp-response-nonce"), "nonce-1");
  // The value is copied out: the parsed document is a temporary that ends with this statement, so
  // a reference into it would dangle.
  const auto reply = json::parse(relayed.body).at("choices").at(0).at("message").at("content");
  EXPECT_EQ(reply.as_string(), reply_text);

  // The enclave got the request as sent, with the server's key and never the user's token.
  ASSERT_EQ(enclave_->request_count(), 1u);
  const auto sent = enclave_->requests()[0];
  EXPECT_EQ(sent.target, "/v1/chat/completions");
  EXPECT_EQ(sent.body, completion_request);
  EXPECT_EQ(sent.header("authorization"), "Bearer sk-service");
  EXPECT_EQ(sent.header("ehbp-encapsulated-key"), "key-1");

  // Posted back as the assistant's message: stored after the question and delivered live.
  const auto posted = api("POST", "/dms/" + dm + "/bot-message", json::object{{"content", reply}, {"nonce", "n-2"}});
  ASSERT_EQ(posted.status, 201) << posted.body;
  const auto message = json::parse(posted.body);
  EXPECT_EQ(message.at("author_id").as_string(), assistant_id);
  // The question took sequence 1 in this new conversation, so the reply gets 2.
  EXPECT_EQ(message.at("sequence").as_int64(), 2);
  EXPECT_FALSE(message.at("is_system").as_bool());
  const auto friends = json::parse(api("GET", "/friends").body);
  EXPECT_EQ(message.at("author_name"), friends.at(0).at("user").at("display_name"));

  std::vector<json::value> delivered;
  // The question's frame comes first and the reply's second. The assertion stops the test when one
  // is missing, before the vector is indexed.
  for (int i = 0; i < 2; ++i) {
    auto frame = client->next_of("new_message");
    ASSERT_TRUE(frame) << "message " << i + 1 << " not delivered";
    delivered.push_back(frame->at("data"));
  }
  EXPECT_EQ(delivered[0].at("content").as_string(), "what is a tovik?");
  // Compares the whole record, so the live frame must carry the same fields and values as the
  // answer to the post.
  EXPECT_EQ(delivered[1], message);
  const auto listed = json::parse(api("GET", "/dms").body);
  EXPECT_EQ(listed.at(0).at("last_message").at("content").as_string(), reply_text);

  // Switching the assistant off takes the conversation away, and its replies with it.
  const auto switched = api("PUT", "/users/me/settings", json::object{{"ai_bot_enabled", false}});
  ASSERT_EQ(switched.status, 200) << switched.body;
  const auto removed = client->next_of("dm_channel_removed");
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->at("data").at("dm_channel_id").as_string(), dm);
  // The same call succeeded before the switch, so the 404 comes from the removed conversation; the
  // content and nonce are new.
  const auto refused = api("POST", "/dms/" + dm + "/bot-message", json::object{{"content", "late"}, {"nonce", "n-3"}});
  EXPECT_EQ(refused.status, 404);
  EXPECT_EQ(refused.body, R"({"error":"DM not found"})");
}

}  // namespace
}  // namespace tovik::test
