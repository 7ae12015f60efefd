#include <gtest/gtest.h>
#include <sqlite3.h>

#include <boost/json.hpp>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/base/support/loopback_http_server.hpp"
#include "tests/support/server_process.hpp"

namespace tovik::test {
namespace {

using testing::LoopbackHttpServer;
using testing::RecordedRequest;
using testing::ScriptedResponse;

TEST(UpdateManifestRoute, Bare502WithoutUpstreamThenTheLastGoodManifest) {
  std::string base;
  std::string endpoint;
  {
    // Started only to obtain an address. Leaving the block destroys it, while base and endpoint
    // live on outside.
    LoopbackHttpServer probe([](const RecordedRequest&) { return ScriptedResponse{}; });
    base = probe.base_url();
    endpoint = probe.endpoint();
  }
  // The stand-in's port is closed now: the first request finds no upstream and no cache.
  TestServer server({{"TOVIK_TEST_UPDATE_BASE", base}, {"TOVIK_TEST_GUARD_EXEMPT", endpoint}});
  const auto first = server.get("/api/v1/update.json");
  EXPECT_EQ(first.status, 502);
  EXPECT_TRUE(first.body.empty());

  const std::string manifest = R"({"version":"0.8.10","platforms":{}})";
  LoopbackHttpServer upstream([&](const RecordedRequest&) {
    // The content type and the extra header are there to be lost: the checks below expect the
    // server to pass on the body but to set its own headers.
    return ScriptedResponse{200, "OK", {{"Content-Type", "text/plain"}, {"X-Upstream", "1"}}, manifest};
  });
  // The upstream's address is fixed at start, so a second server is needed to point at the working
  // one.
  TestServer fetching({{"TOVIK_TEST_UPDATE_BASE", upstream.base_url()},
                       {"TOVIK_TEST_GUARD_EXEMPT", upstream.endpoint()}});
  const auto fetched = fetching.get("/api/v1/update.json");
  EXPECT_EQ(fetched.status, 200);
  EXPECT_EQ(fetched.body, manifest);
  EXPECT_EQ(fetched.header("content-type"), "application/json");
  EXPECT_FALSE(fetched.header("x-upstream"));
  // The server adds the file name to the configured base address itself.
  EXPECT_EQ(upstream.requests().at(0).target, "/update.json");
}

TEST(UpdateManifestRoute, CachedManifestOutlivesTheUpstream) {
  const std::string manifest = R"({"version":"1"})";
  // Held by pointer so that it can be destroyed in the middle of the test while the server goes on
  // running.
  auto upstream = std::make_unique<LoopbackHttpServer>(
      [&](const RecordedRequest&) { return ScriptedResponse{200, "OK", {}, manifest}; });
  TestServer server({{"TOVIK_TEST_UPDATE_BASE", upstream->base_url()},
                     {"TOVIK_TEST_GUARD_EXEMPT", upstream->endpoint()}});
  // Fills the cache. If this fails the rest would say nothing, hence ASSERT.
  ASSERT_EQ(server.get("/api/v1/update.json").status, 200);
  upstream.reset();
  const auto cached = server.get("/api/v1/update.json");
  EXPECT_EQ(cached.status, 200);
  EXPECT_EQ(cached.body, manifest);
}

// GoogleTest builds a new fixture object for each test, so each has its own server and database;
// dropping a table or storing rows in one test cannot disturb another.
class StreamDiagnostics : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto registered = server_.post_json(
        "/api/v1/auth/register",
        R"({"username":"streamer","password":"correct-horse-battery-9","email":"streamer@example.com"})");
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs without a
    // token.
    ASSERT_EQ(registered.status, 201) << registered.body;
    token_ = std::string(boost::json::parse(registered.body).at("token").as_string());
  }

  HttpResponse report(std::string_view body) const {
    return server_.post_json("/api/v1/diagnostics/stream-session", body, {{"authorization", "Bearer " + token_}});
  }

  void drop_stored_sessions() const {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(server_.database_path().c_str(), &db), SQLITE_OK);
    // The server has the same file open. Rather than failing at once on a lock, the statement
    // retries for up to 5 seconds.
    sqlite3_busy_timeout(db, 5000);
    EXPECT_EQ(sqlite3_exec(db, "DROP TABLE stream_sessions", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }

  // Rows come back in the order of their rowid, so rows[0] is the first report accepted. If the
  // file cannot be opened or the query not prepared, the list is empty.
  std::vector<std::pair<std::string, std::string>> stored_rows() const {
    std::vector<std::pair<std::string, std::string>> rows;  // role, payload
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(server_.database_path().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_stmt* statement = nullptr;
      sqlite3_prepare_v2(db, "SELECT role, payload FROM stream_sessions ORDER BY rowid", -1, &statement, nullptr);
      // SQLite's text pointers are valid only until the next step or finalize, so both columns are
      // copied into strings straight away.
      while (statement != nullptr && sqlite3_step(statement) == SQLITE_ROW)
        rows.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)),
                          reinterpret_cast<const char*>(sqlite3_column_text(statement, 1)));
      sqlite3_finalize(statement);
    }
    // Outside the if because SQLite can hand out a handle even when opening fails; closing a null
    // handle does nothing.
    sqlite3_close(db);
    return rows;
  }

  TestServer server_;
  std::string token_;
};

TEST_F(StreamDiagnostics, RefusesReportsWithoutAValidRole) {
  const std::string role_error = R"({"error":"role must be 'sharer' or 'viewer'"})";
  // Not an object, no role, wrong case, a leading space, null and an array: the role is matched
  // exactly, without trimming or folding case.
  for (const char* body : {R"([])", R"("sharer")", R"({})", R"({"role":"Sharer"})", R"({"role":" sharer"})",
                           R"({"role":null})", R"({"role":["viewer"]})"}) {
    const auto answer = report(body);
    EXPECT_EQ(answer.status, 400) << body;
    EXPECT_EQ(answer.body, role_error) << body;
  }
  // The role is valid here and in the next request, so the refusals can only come from the missing
  // token and then from the missing content type.
  EXPECT_EQ(server_.post_json("/api/v1/diagnostics/stream-session", R"({"role":"viewer"})").status, 401);
  EXPECT_EQ(server_.request("POST", "/api/v1/diagnostics/stream-session", R"({"role":"viewer"})",
                            {{"authorization", "Bearer " + token_}})
                .status,
            415);
  EXPECT_EQ(report(R"({"role":)").status, 400);
  EXPECT_TRUE(stored_rows().empty());
}

TEST_F(StreamDiagnostics, CompactPayloadLimitIs4096Bytes) {
  // {"pad":"<x...>","role":"viewer"} is 26 bytes around the padding.
  const auto body_of = [](std::size_t pad) { return R"({"role":"viewer","pad":")" + std::string(pad, 'x') + "\"}"; };
  // 4071 bytes of padding make 4097 in all, one too many; the 4070 used below make exactly 4096,
  // which is still accepted.
  const auto too_large = report(body_of(4096 - 26 + 1));
  EXPECT_EQ(too_large.status, 413);
  EXPECT_EQ(too_large.body, R"({"error":"payload too large"})");
  EXPECT_EQ(report(body_of(4096 - 26)).status, 204);

  // Over 5000 bytes as sent but only 33 once the spaces between the tokens are gone: the limit
  // applies to the compact form, which is also what gets stored.
  const std::string spaced = "{  \"role\" :  \"sharer\",\n" + std::string(5000, ' ') + "\"duration_s\": 12 }";
  EXPECT_EQ(report(spaced).status, 204);
  const auto rows = stored_rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].second.size(), 4096u);
  EXPECT_EQ(rows[1], (std::pair<std::string, std::string>{"sharer", R"({"duration_s":12,"role":"sharer"})"}));
}

TEST_F(StreamDiagnostics, StoresTheWholeReportWithSortedKeys) {
  // The key "a" comes twice and the last value, "y", is kept. Keys are sorted inside nested
  // objects too, and nulls are stored rather than dropped.
  const auto answer = report(R"({"role":"viewer","z":[{"b":1,"a":2}],"duration_s":3600.5,"a":"x","z2":null,"a":"y"})");
  EXPECT_EQ(answer.status, 204);
  EXPECT_TRUE(answer.body.empty());
  // A negative duration is stored as it came; only the role is checked for its value.
  EXPECT_EQ(report(R"({"role":"sharer","duration_s":-10})").status, 204);
  const auto rows = stored_rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].first, "viewer");
  EXPECT_EQ(rows[0].second, R"({"a":"y","duration_s":3600.5,"role":"viewer","z":[{"a":2,"b":1}],"z2":null})");
  EXPECT_EQ(rows[1].second, R"({"duration_s":-10,"role":"sharer"})");
}

// The database's own text goes to the log, once, with the handler that met it; the client gets
// the fixed text.
TEST_F(StreamDiagnostics, AFailedStoreAnswersTheFixedTextAndLogsTheCause) {
  // Dropped after registration and with the server already running, so only the insert of the
  // report fails.
  drop_stored_sessions();
  const auto answer = report(R"({"role":"viewer","duration_s":5})");
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(answer.body, R"({"error":"Database error"})");
  const std::string_view logged_text = "database error in post_stream_session (";
  // The server's output is read on another thread: wait until the line is there.
  std::string output = server_.output();
  // At most 250 rounds of 20 ms, about 5 seconds; the loop ends as soon as the text is found.
  for (int i = 0; i < 250 && output.find(logged_text) == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    output = server_.output();
  }
  const auto logged = output.find(logged_text);
  ASSERT_NE(logged, std::string::npos) << output;
  // If the newline has not been read yet, find returns npos and substr simply takes everything to
  // the end of the output.
  const std::string line = output.substr(logged, output.find('\n', logged) - logged);
  EXPECT_TRUE(line.ends_with("no such table: stream_sessions")) << line;
  // The search starts behind the line just examined, so a second report of the same error would be
  // found.
  EXPECT_EQ(output.find("no such table", logged + line.size()), std::string::npos) << output;
}

}  // namespace
}  // namespace tovik::test
