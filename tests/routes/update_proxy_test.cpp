/*
 * Checks how the update manifest is fetched, cached for 300 seconds and served again when the
 * upstream fails. A loopback server gives the answer a test has scripted, and time is passed in as
 * an offset from a fixed start, so no test waits. The upstream's request count tells a cached
 * answer from a fetched one.
 */
#include "server/routes/update_proxy.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

#include "server/base/outbound_http.hpp"
#include "tests/base/support/loopback_http_server.hpp"
#include "tests/support/prerequisite.hpp"

namespace tovik::routes::update_proxy {
namespace {

using namespace std::chrono_literals;
using tovik::testing::LoopbackHttpServer;
using tovik::testing::RecordedRequest;
using tovik::testing::ScriptedResponse;

// The manifest host replaced by a loopback stand-in whose answer each test scripts.
class UpdateProxy : public ::testing::Test {
 protected:
  void SetUp() override {
    TOVIK_REQUIRE(::tovik::test::built_with_test_hooks, "needs a build with TOVIK_TEST_HOOKS");
    http_ = OutboundHttp::build().value();
    ::setenv("TOVIK_TEST_GUARD_EXEMPT", upstream_.endpoint().c_str(), 1);
  }
  // The environment belongs to the whole process, so the exemption is withdrawn before another
  // test can inherit it.
  void TearDown() override { ::unsetenv("TOVIK_TEST_GUARD_EXEMPT"); }

  // Every call shares the fixture's cache, so the sequence of offsets in a test is the history of
  // one cached copy.
  http::Response at(std::chrono::seconds offset) { return serve_manifest(*http_, cache_, url_, start_ + offset); }
  void answer(ScriptedResponse response) {
    std::lock_guard lock(mutex_);
    next_ = std::move(response);
  }

  // The order of these members matters: the server's handler uses the mutex and the next answer,
  // and the URL needs the server's address. Destruction runs in reverse, so the server goes before
  // what its handler uses.
  std::mutex mutex_;
  ScriptedResponse next_{200, "OK", {{"Content-Type", "text/plain"}}, R"({"version":"1"})"};
  LoopbackHttpServer upstream_{[this](const RecordedRequest&) {
    std::lock_guard lock(mutex_);
    return next_;
  }};
  std::string url_ = upstream_.base_url() + "/update.json";
  std::shared_ptr<OutboundHttp> http_;
  ManifestCache cache_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

void expect_manifest(const http::Response& response, std::string_view body) {
  EXPECT_EQ(response.status, 200u);
  EXPECT_EQ(response.body, body);
  ASSERT_NE(response.headers.find("content-type"), nullptr);
  EXPECT_EQ(*response.headers.find("content-type"), "application/json");
}

TEST_F(UpdateProxy, NothingCachedAndUpstreamFailingIsABare502) {
  answer({500, "Internal Server Error", {}, "down"});
  const auto response = at(0s);
  EXPECT_EQ(response.status, 502u);
  EXPECT_TRUE(response.body.empty());
  EXPECT_TRUE(response.headers.empty());

  // A separate cache, so that no copy can step in for the unreachable address.
  ManifestCache empty;
  const auto unreachable = serve_manifest(*http_, empty, "http://127.0.0.1:9/update.json", start_);
  EXPECT_EQ(unreachable.status, 502u);
}

TEST_F(UpdateProxy, FreshFor299SecondsThenFetchedAgain) {
  // The upstream labels its answer text/plain, yet the client must get application/json.
  expect_manifest(at(0s), R"({"version":"1"})");
  EXPECT_EQ(upstream_.requests().at(0).target, "/update.json");
  answer({200, "OK", {}, R"({"version":"2"})"});
  expect_manifest(at(299s), R"({"version":"1"})");
  EXPECT_EQ(upstream_.request_count(), 1u);
  // The limit is exclusive: at 299 seconds the copy still counts as fresh, at 300 it does not.
  expect_manifest(at(300s), R"({"version":"2"})");
  EXPECT_EQ(upstream_.request_count(), 2u);
}

TEST_F(UpdateProxy, StaleCopyServedWhileUpstreamFailsAndKeptUnchanged) {
  expect_manifest(at(0s), R"({"version":"1"})");
  answer({404, "Not Found", {}, "gone"});
  expect_manifest(at(400s), R"({"version":"1"})");
  expect_manifest(at(401s), R"({"version":"1"})");
  EXPECT_EQ(upstream_.request_count(), 3u);  // the cache kept its old time, so each request retried

  const auto down = serve_manifest(*http_, cache_, "http://127.0.0.1:9/update.json", start_ + 5000s);
  expect_manifest(down, R"({"version":"1"})");
}

TEST_F(UpdateProxy, UnreadableBodyIs502EvenWithACachedCopy) {
  expect_manifest(at(0s), R"({"version":"1"})");
  // The status is a good 200 and only the body breaks off. That is treated differently from an
  // error status or a refused connection, which fall back to the cached copy.
  ScriptedResponse cut{200, "OK", {}, R"({"version":"2","notes":"long"})"};
  cut.drop_mid_body = true;
  answer(cut);
  EXPECT_EQ(at(1000s).status, 502u);
}

TEST_F(UpdateProxy, BodyTextIsPassedThroughWithInvalidUtf8Replaced) {
  // The pair C3 A9 is a valid é and stays. FF can never occur in UTF-8 and the last C3 lacks its
  // second byte, so each becomes one replacement character, EF BF BD.
  answer({200, "OK", {}, "{\"notes\":\"caf\xC3\xA9 \xFF\xC3\"}"});
  expect_manifest(at(0s), "{\"notes\":\"caf\xC3\xA9 \xEF\xBF\xBD\xEF\xBF\xBD\"}");
  answer({200, "OK", {}, ""});
  expect_manifest(at(300s), "");
  answer({503, "Service Unavailable", {}, ""});
  expect_manifest(at(900s), "");  // the empty manifest is the cached one
}

}  // namespace
}  // namespace tovik::routes::update_proxy
