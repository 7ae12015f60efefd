/*
 * Drives the giphy_search handler against a scripted loopback server that answers for
 * api.giphy.com. A test sets next_ to the answer the upstream shall give, calls search with a raw
 * query string, then checks the relayed status, body or error, and through last_target the path
 * and query that the server received. The count of received requests tells whether a refusal came
 * before the call to the upstream.
 */
#include <gtest/gtest.h>

#include "server/routes/giphy.hpp"
#include "tests/routes/files_fixture.hpp"

namespace tovik::routes::testing {
namespace {

namespace g = routes::giphy;
using tovik::testing::LoopbackHttpServer;
using tovik::testing::RecordedRequest;
using tovik::testing::ScriptedResponse;

const std::string gifs = R"({"data":[{"id":"abc","images":{"fixed_height":{"url":"https://media.example/abc.gif"}}}],)"
                         R"("pagination":{"total_count":1,"count":1,"offset":0},"meta":{"status":200,"msg":"OK"}})";

// The GIF service stand-in on HTTPS under its real host name.
class GifSearch : public FilesTest {
 protected:
  // The responder reads next_ at each request rather than copying it here, so a test can change
  // the answer between two searches.
  GifSearch()
      : service_([this](const RecordedRequest&) { return next_; }, tls()) {
    redirect_hosts({{"api.giphy.com", &service_}});
    set_env("GIPHY_API_KEY", "test-key");
  }

  Answer search(std::string query, const std::string& user = "alice") {
    return send(&g::giphy_search, user, {{}, std::move(query), std::nullopt, {}, {}});
  }
  std::string last_target() const { return service_.requests().back().target; }

  // Declared ahead of service_ because the responder reads it: members are built in this order and
  // destroyed in reverse, so next_ outlives the server.
  ScriptedResponse next_{200, "OK", {{"Content-Type", "application/json"}}, gifs};
  LoopbackHttpServer service_;
};

TEST_F(GifSearch, RelaysTrendingAndSearchAnswers) {
  // A blank q means trending, and q is trimmed before it is encoded again: +happy+cat+ goes out as
  // happy+cat. The limit is clamped to 1 through 50, so 0 becomes 1 and 4294967295, the largest
  // 32-bit value, becomes 50. Unknown parameters are dropped, even when repeated.
  const std::pair<std::string, std::string> cases[] = {
      {"", "/v1/gifs/trending?api_key=test-key&limit=24&offset=0&rating=pg-13"},
      {"q=%20%20", "/v1/gifs/trending?api_key=test-key&limit=24&offset=0&rating=pg-13"},
      {"q=+happy+cat+&offset=48", "/v1/gifs/search?api_key=test-key&limit=24&offset=48&rating=pg-13&q=happy+cat&lang=en"},
      {"q=a%26b%3Dc", "/v1/gifs/search?api_key=test-key&limit=24&offset=0&rating=pg-13&q=a%26b%3Dc&lang=en"},
      {"limit=0", "/v1/gifs/trending?api_key=test-key&limit=1&offset=0&rating=pg-13"},
      {"limit=50", "/v1/gifs/trending?api_key=test-key&limit=50&offset=0&rating=pg-13"},
      {"limit=51", "/v1/gifs/trending?api_key=test-key&limit=50&offset=0&rating=pg-13"},
      {"limit=4294967295", "/v1/gifs/trending?api_key=test-key&limit=50&offset=0&rating=pg-13"},
      {"random_id=", "/v1/gifs/trending?api_key=test-key&limit=24&offset=0&rating=pg-13&random_id="},
      {"random_id=u%201&q=x&other=1&other=2",
       "/v1/gifs/search?api_key=test-key&limit=24&offset=0&rating=pg-13&q=x&lang=en&random_id=u+1"},
  };
  for (const auto& [query, target] : cases) {
    const auto answer = search(query);
    ASSERT_EQ(answer.status, 200u) << query;
    EXPECT_EQ(answer.json, boost::json::parse(gifs)) << query;
    EXPECT_EQ(last_target(), target) << query;
  }
  EXPECT_EQ(service_.requests().back().header("user-agent"), "Tovik/0.1");
}

TEST_F(GifSearch, KeyIsUsedAsSetAndNeverShown) {
  set_env("GIPHY_API_KEY", " key with spaces ");
  ASSERT_EQ(search("").status, 200u);
  EXPECT_EQ(last_target(), "/v1/gifs/trending?api_key=+key+with+spaces+&limit=24&offset=0&rating=pg-13");

  for (const char* blank : {"", "   ", "\t\n"}) {
    set_env("GIPHY_API_KEY", blank);
    const auto answer = search("q=cats");
    EXPECT_EQ(answer.status, 503u);
    EXPECT_EQ(answer.error(), "GIPHY is not configured");
  }
  unset_env("GIPHY_API_KEY");
  EXPECT_EQ(search("q=cats").error(), "GIPHY is not configured");
  // Just the first search reached the server; the four without a usable key ended before any call.
  EXPECT_EQ(service_.request_count(), 1u);
}

TEST_F(GifSearch, OutsideFailuresAre502) {
  set_env("GIPHY_API_KEY", "secret-key-123");
  const std::pair<ScriptedResponse, const char*> cases[] = {
      {{429, "Too Many Requests", {{"Content-Type", "application/json"}}, R"({"message":"secret-key-123 rate"})"},
       "GIPHY upstream error"},
      {{500, "Internal Server Error", {}, "oops"}, "GIPHY upstream error"},
      {{200, "OK", {{"Content-Type", "application/json"}}, "{not json"}, "Invalid GIPHY response"},
      {{200, "OK", {}, ""}, "Invalid GIPHY response"},
  };
  for (const auto& [response, error] : cases) {
    next_ = response;
    const auto answer = search("q=x");
    EXPECT_EQ(answer.status, 502u) << error;
    EXPECT_EQ(answer.error(), error);
    // The 429 body above carries the key, so this also shows that upstream text is not passed on.
    EXPECT_EQ(answer.body.find("secret-key-123"), std::string::npos);
  }
  // A valid body is set again so that the error comes from the cut connection and not from bad
  // JSON.
  next_.drop_mid_body = true;
  next_.status = 200;
  next_.body = gifs;
  EXPECT_EQ(search("q=x").error(), "Invalid GIPHY response");

  set_env("TOVIK_TEST_HOST_REDIRECT", "api.giphy.com=127.0.0.1:1");
  EXPECT_EQ(search("q=x").error(), "GIPHY request failed");
}

TEST_F(GifSearch, CallerAndQueryComeFirst) {
  EXPECT_EQ(search("q=x", "").status, 401u);
  // 4294967296 is one more than 32 bits hold and is refused, where 4294967295 was still clamped.
  for (const char* bad : {"limit=-1", "limit=x", "offset=", "limit=4294967296", "q=a&q=b"}) {
    const auto answer = search(bad);
    EXPECT_EQ(answer.status, 400u) << bad;
    EXPECT_TRUE(answer.body.starts_with("Failed to deserialize query string: ")) << answer.body;
  }
  EXPECT_EQ(service_.request_count(), 0u);
}

}  // namespace
}  // namespace tovik::routes::testing
