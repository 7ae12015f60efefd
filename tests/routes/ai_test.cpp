/*
 * Tests the attested AI routes: the public configuration, the cleaning of the router host list,
 * the resolving of enclave addresses and the relay of sealed chat requests. A chat request first
 * gets the list of allowed hosts, from the cache or the router service, then has its enclave
 * address checked against that list, and only then is sent on. The chat fixture plays both remote
 * services with loopback HTTPS servers, reached under their real names through a redirect setting.
 * Settings are changed between requests within one test, because the handlers read the environment
 * each time.
 */
#include <gtest/gtest.h>

#include "server/routes/ai.hpp"
#include "tests/routes/files_fixture.hpp"

namespace tovik::routes::testing {
namespace {

namespace ai = routes::ai;
using tovik::testing::LoopbackHttpServer;
using tovik::testing::RecordedRequest;
using tovik::testing::ScriptedResponse;

class AttestedConfig : public FilesTest {
 protected:
  AttestedConfig() {
    // Clears the five settings so that values from the shell running the tests cannot change the
    // expected defaults.
    for (const char* name : {"TINFOIL_API_KEY", "TINFOIL_ORIGIN", "TOVIK_ATTESTED_DEFAULT", "TINFOIL_DEFAULT_MODEL",
                             "TINFOIL_MODELS"})
      unset_env(name);
  }
  boost::json::value config() {
    const auto answer = send(&ai::attested_config, "", {});
    EXPECT_EQ(answer.status, 200u);
    return answer.json;
  }
};

TEST_F(AttestedConfig, ReadsTheEnvironmentOnEveryRequest) {
  // Compares the serialised text, so the order of the keys is fixed as well as the default values.
  EXPECT_EQ(boost::json::serialize(config()),
            R"({"available":false,"defaultOn":false,"model":"gpt-oss-120b","models":["gpt-oss-120b","llama3-3-70b",)"
            R"("deepseek-v4-pro","gemma4-31b","qwen3-vl-30b"],"proxyBaseUrl":"/api/v1/ai/attested"})");

  // Both the key and the origin must hold more than spaces. A null origin stands for an unset
  // variable, as opposed to a blank one.
  const struct {
    const char* key;
    const char* origin;
    bool available;
  } availability[] = {{"k", nullptr, false}, {"k", "  ", false}, {" ", "https://o", false}, {"k", "https://o", true}};
  for (const auto& c : availability) {
    set_env("TINFOIL_API_KEY", c.key);
    if (c.origin) set_env("TINFOIL_ORIGIN", c.origin);
    else unset_env("TINFOIL_ORIGIN");
    EXPECT_EQ(config().at("available").as_bool(), c.available) << c.key << "/" << (c.origin ? c.origin : "unset");
  }

  // Only the exact texts "1" and "true" switch the default on; neither case nor surrounding space
  // is forgiven, so " 1" stays off.
  const std::pair<const char*, bool> defaults[] = {{"1", true}, {"true", true}, {"TRUE", false}, {"yes", false}, {" 1", false}};
  for (const auto& [value, on] : defaults) {
    set_env("TOVIK_ATTESTED_DEFAULT", value);
    EXPECT_EQ(config().at("defaultOn").as_bool(), on) << value;
  }
}

TEST_F(AttestedConfig, ModelList) {
  // The list is split at commas, entries are trimmed and blank ones dropped; if none remain, the
  // built-in models are used. A default model missing from the list is put in front: " alpha ,
  // beta " with gamma gives gamma, alpha, beta. A default already listed keeps its place, and
  // duplicates in the list are kept.
  const struct {
    std::optional<std::string> models;
    std::optional<std::string> default_model;
    std::string expected_model;
    std::vector<std::string> expected;
  } cases[] = {
      {" , ,", std::nullopt, "gpt-oss-120b",
       {"gpt-oss-120b", "llama3-3-70b", "deepseek-v4-pro", "gemma4-31b", "qwen3-vl-30b"}},
      {"", "custom", "custom", {"custom", "gpt-oss-120b", "llama3-3-70b", "deepseek-v4-pro", "gemma4-31b", "qwen3-vl-30b"}},
      {" alpha , beta ", "gamma", "gamma", {"gamma", "alpha", "beta"}},
      {" alpha , beta ", "beta", "beta", {"alpha", "beta"}},
      {"a,a,,b", "a", "a", {"a", "a", "b"}},
      {"alpha", "", "", {"", "alpha"}},
  };
  for (const auto& c : cases) {
    if (c.models) set_env("TINFOIL_MODELS", *c.models);
    else unset_env("TINFOIL_MODELS");
    if (c.default_model) set_env("TINFOIL_DEFAULT_MODEL", *c.default_model);
    else unset_env("TINFOIL_DEFAULT_MODEL");
    const auto answer = config();
    EXPECT_EQ(text(answer.at("model")), c.expected_model);
    std::vector<std::string> models;
    for (const auto& model : answer.at("models").as_array()) models.push_back(text(model));
    EXPECT_EQ(models, c.expected) << c.models.value_or("(unset)");
  }
}

TEST(AttestedHosts, RouterListIsSanitised) {
  const std::vector<std::string> built_in{"inference.tinfoil.sh", "router.inference.tinfoil.sh"};
  // With no usable host left, the two built-in names are returned, so the allow list does not end
  // up empty.
  EXPECT_EQ(ai::sanitize_router_hosts({}), built_in);
  // The dot belongs to the required ending ".tinfoil.sh", so the bare domain and "xtinfoil.sh"
  // both fall out.
  EXPECT_EQ(ai::sanitize_router_hosts({"evil.example", "tinfoil.sh", "xtinfoil.sh"}), built_in);
  // Names are trimmed and put in lower case before the test of their ending, and duplicates
  // survive.
  EXPECT_EQ(ai::sanitize_router_hosts({" A.Tinfoil.SH ", "b.tinfoil.sh", "b.tinfoil.sh", "c.tinfoil.sh.evil"}),
            (std::vector<std::string>{"a.tinfoil.sh", "b.tinfoil.sh", "b.tinfoil.sh"}));
}

TEST(AttestedHosts, EnclaveTargets) {
  const std::vector<std::string> hosts{"enclave-a.tinfoil.sh"};
  // Only the host is taken from the given address. Port, path, query, fragment and user part are
  // dropped, and the target is rebuilt with https and the fixed chat path.
  const std::pair<const char*, std::string> accepted[] = {
      {"https://enclave-a.tinfoil.sh", "https://enclave-a.tinfoil.sh/v1/chat/completions"},
      {"https://ENCLAVE-A.Tinfoil.sh:8443/other/path?q=1#f", "https://enclave-a.tinfoil.sh/v1/chat/completions"},
      {"https://user:pw@enclave-a.tinfoil.sh/", "https://enclave-a.tinfoil.sh/v1/chat/completions"},
  };
  for (const auto& [value, target] : accepted) EXPECT_EQ(ai::resolve_enclave_target(value, hosts).value(), target) << value;
  const std::pair<const char*, const char*> refused[] = {
      {"http://enclave-a.tinfoil.sh/", "Enclave URL must be https"},
      {"HTTPS://enclave-a.tinfoil.sh/", "Enclave URL must be https"},
      {"/relative/path", "Enclave URL must be https"},
      {"https:enclave-a.tinfoil.sh", "Enclave URL missing host"},
      {"https://", "Enclave URL missing host"},
      {"https://enclave-b.tinfoil.sh/", "Disallowed enclave URL"},
      {"https://enclave-a.tinfoil.sh.evil.example/", "Disallowed enclave URL"},
      {"https://[::1]/", "Disallowed enclave URL"},
      {"https://exa mple/", "Invalid enclave URL"},
      {"", "Invalid enclave URL"},
  };
  for (const auto& [value, error] : refused) {
    const auto target = ai::resolve_enclave_target(value, hosts);
    ASSERT_FALSE(target) << value;
    EXPECT_EQ(target.error().status, 400u) << value;
    // Searches for the text inside the body because the error arrives here as a finished response
    // body, not as parsed JSON.
    EXPECT_NE(target.error().body.find(error), std::string::npos) << value << ": " << target.error().body;
  }
}

// The service's router list and one enclave, both on HTTPS under their real names.
class AttestedChat : public FilesTest {
 protected:
  // The callbacks read the answer members when a request comes in, so a test can assign a new
  // answer after the servers have started.
  AttestedChat()
      : routers_([this](const RecordedRequest&) { return router_answer_; }, tls()),
        enclave_([this](const RecordedRequest&) { return enclave_answer_; }, tls()) {
    redirect_hosts({{"api.tinfoil.sh", &routers_}, {"enclave-a.tinfoil.sh", &enclave_}});
    // The trailing space is deliberate input: the relay test expects it to reach the enclave
    // unchanged.
    set_env("TINFOIL_API_KEY", "sk-test ");
    set_env("TINFOIL_ORIGIN", "https://inference.tinfoil.sh");
  }

  Answer chat(std::vector<std::pair<std::string, std::string>> headers, std::string body = "sealed\x01\x02") {
    return send(&ai::attested_chat, "alice", {{}, {}, std::move(body), "application/ohttp", std::move(headers)});
  }
  // Besides the two headers that are to be forwarded it adds x-other, which must not be.
  static std::vector<std::pair<std::string, std::string>> to(std::string url) {
    return {{"x-tinfoil-enclave-url", std::move(url)}, {"ehbp-encapsulated-key", "ek-1"}, {"x-other", "no"}};
  }

  // Both answers are declared before the servers, so they exist before a callback can run and are
  // destroyed after the servers.
  ScriptedResponse router_answer_{200, "OK", {{"Content-Type", "application/json"}},
                                  R"(["enclave-a.tinfoil.sh","evil.example"])"};
  // The length 12 is given because the text holds a zero byte (6 + 1 + 5), where a plain literal
  // would be cut off.
  ScriptedResponse enclave_answer_{200, "OK",
                                   {{"Content-Type", "application/ohttp"}, {"ehbp-response-nonce", "n-1"},
                                    {"ehbp-encapsulated-key", "ek-2"}, {"x-enclave-private", "x"}},
                                   std::string("answer\0bytes", 12)};
  LoopbackHttpServer routers_;
  LoopbackHttpServer enclave_;
};

TEST_F(AttestedChat, RelaysBytesAndOnlyTheListedHeaders) {
  // The capitals, port, path and query here check that the request still goes to the listed host,
  // on the fixed path.
  const auto answer = chat(to("https://Enclave-A.tinfoil.sh:9999/ignored?x=1"));
  ASSERT_EQ(answer.status, 200u) << answer.body;
  EXPECT_EQ(answer.body, std::string("answer\0bytes", 12));
  EXPECT_EQ(header("content-type"), "application/ohttp");
  EXPECT_EQ(header("ehbp-response-nonce"), "n-1");
  EXPECT_EQ(header("ehbp-encapsulated-key"), "ek-2");
  EXPECT_EQ(header("x-enclave-private"), "");

  ASSERT_EQ(enclave_.request_count(), 1u);
  const auto sent = enclave_.requests()[0];
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.target, "/v1/chat/completions");
  EXPECT_EQ(sent.body, "sealed\x01\x02");
  EXPECT_EQ(sent.header("authorization"), "Bearer sk-test ") << "the key exactly as set, never the caller's token";
  EXPECT_EQ(sent.header("content-type"), "application/ohttp");
  EXPECT_EQ(sent.header("ehbp-encapsulated-key"), "ek-1");
  // The address header is passed on as the caller wrote it, although the connection itself uses
  // the rebuilt target.
  EXPECT_EQ(sent.header("x-tinfoil-enclave-url"), "https://Enclave-A.tinfoil.sh:9999/ignored?x=1");
  EXPECT_EQ(sent.header("x-other"), "");
  EXPECT_EQ(sent.header("user-agent"), "Tovik/0.1");
  // The platform in this query, snp, is also the key under which the host list is cached.
  EXPECT_EQ(routers_.requests().at(0).target, "/routers?platform=snp");
}

TEST_F(AttestedChat, EnclaveErrorsPassThrough) {
  // Replaces the enclave's answer for the next request; its status, body and content type must all
  // come back as they are.
  enclave_answer_ = {429, "Too Many Requests", {{"Content-Type", "application/json"}}, R"({"error":"slow down"})"};
  const auto answer = chat(to("https://enclave-a.tinfoil.sh"));
  EXPECT_EQ(answer.status, 429u);
  EXPECT_EQ(answer.body, R"({"error":"slow down"})");
  EXPECT_EQ(header("content-type"), "application/json");
}

TEST_F(AttestedChat, AllowListIsCachedFallbackIncluded) {
  ASSERT_EQ(chat(to("https://enclave-a.tinfoil.sh")).status, 200u);
  ASSERT_EQ(chat(to("https://enclave-a.tinfoil.sh")).status, 200u);
  EXPECT_EQ(routers_.request_count(), 1u);

  // Dropping the cache entry forces the next chat to fetch the list again.
  state_.enclave_hosts_cache->remove("snp");
  router_answer_ = {500, "Internal Server Error", {}, R"(["enclave-a.tinfoil.sh"])"};
  EXPECT_EQ(chat(to("https://enclave-a.tinfoil.sh")).status, 200u) << "the status of the list is not looked at";

  state_.enclave_hosts_cache->remove("snp");
  router_answer_ = {200, "OK", {}, "not json"};
  // An unreadable list gives way to the built-in hosts. Enclave-a is not among them, so a request
  // that passed before is now refused.
  const auto fallback = chat(to("https://enclave-a.tinfoil.sh"));
  EXPECT_EQ(fallback.error(), "Disallowed enclave URL");
  EXPECT_EQ(*state_.enclave_hosts_cache->get("snp"),
            (std::vector<std::string>{"inference.tinfoil.sh", "router.inference.tinfoil.sh"}));
  // One fetch for the first two chats and one after each of the two removals make three.
  EXPECT_EQ(routers_.request_count(), 3u);
}

TEST_F(AttestedChat, RefusalsSendNothing) {
  EXPECT_EQ(chat({}).error(), "Missing X-Tinfoil-Enclave-Url header");
  // A header value with bytes outside ASCII is treated as if the header were absent.
  EXPECT_EQ(chat({{"x-tinfoil-enclave-url", "https://enclave-a.tinfoil.sh/\xc3\xa9"}}).error(),
            "Missing X-Tinfoil-Enclave-Url header");
  EXPECT_EQ(chat(to("http://enclave-a.tinfoil.sh")).error(), "Enclave URL must be https");
  EXPECT_EQ(chat(to("https://evil.example")).error(), "Disallowed enclave URL");

  // A line break cannot be part of a header value, so the request fails while it is being built
  // and the enclave's count stays at zero.
  set_env("TINFOIL_API_KEY", "sk\ntest");
  const auto bad_key = chat(to("https://enclave-a.tinfoil.sh"));
  EXPECT_EQ(bad_key.status, 500u);
  EXPECT_EQ(bad_key.error(), "Internal error");
  EXPECT_EQ(enclave_.request_count(), 0u);

  set_env("TINFOIL_ORIGIN", " ");
  EXPECT_EQ(chat(to("https://enclave-a.tinfoil.sh")).status, 503u);
  // The origin is still blank here, yet the answer is 401 and not 503: the caller is checked
  // before the configuration.
  EXPECT_EQ(send(&ai::attested_chat, "", {{}, {}, "x", "", to("https://enclave-a.tinfoil.sh")}).status, 401u);
}

TEST_F(AttestedChat, UnreachableEnclaveIsAnInternalError) {
  // The router list stays reachable while the enclave's name leads to port 1, where nothing is
  // expected to listen, so it is the second connection that fails.
  set_env("TOVIK_TEST_HOST_REDIRECT", routers_.redirect_entry("api.tinfoil.sh") + ",enclave-a.tinfoil.sh=127.0.0.1:1");
  const auto answer = chat(to("https://enclave-a.tinfoil.sh"));
  EXPECT_EQ(answer.status, 500u);
  EXPECT_EQ(answer.error(), "Internal error");
}

}  // namespace
}  // namespace tovik::routes::testing
