/*
 * Tests the HTTP layer of a running server: routing, security headers, preflights, rate limits,
 * path decoding, keep-alive and malformed input. Ordinary requests go through the client helpers;
 * where the exact bytes matter, send_raw writes them to the port and parse_response reads the
 * answer. The suite shares one server, so rate-limit counters live on between tests and each test
 * uses addresses of its own. Two tests also check that the process has survived or still answers
 * while another client stalls.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "server/app/route_table.hpp"
#include "tests/support/server_process.hpp"

namespace tovik::test {
namespace {

const char* const security_headers[] = {"strict-transport-security", "x-content-type-options", "x-frame-options",
                                        "referrer-policy", "permissions-policy"};

// Checks presence only, not the values. EXPECT lets the loop go on, so one run names all the
// headers that are missing.
void expect_security_headers(const HttpResponse& response) {
  for (const char* name : security_headers) EXPECT_TRUE(response.header(name)) << name;
}

// Turns a route pattern into a path that can be requested: "/servers/{id}/members" becomes
// "/api/v1/servers/x1/members".
std::string sample_path(std::string_view pattern) {
  std::string out = "/api/v1";
  for (std::size_t i = 0; i < pattern.size();) {
    if (pattern[i] == '{') {
      out += "x1";
      // Continues behind the closing brace. Each "{" needs its "}": without one, npos + 1 is 0 and
      // the walk would start again from the beginning.
      i = pattern.find('}', i) + 1;
    } else {
      out.push_back(pattern[i++]);
    }
  }
  return out;
}

// One server for the suite; tests that need fresh rate-limit counters vary x-forwarded-for.
class SpineHttp : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server = new TestServer(EnvList{{"TRUST_PROXY", "1"}}); }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }

  static HeaderList from(const std::string& address, HeaderList more = {}) {
    more.emplace_back("x-forwarded-for", address);
    return more;
  }

  static TestServer* server;
};
TestServer* SpineHttp::server = nullptr;

TEST_F(SpineHttp, EveryRouteIsRouted) {
  int index = 0;
  for (const auto& route : routes::route_table()) {
    // Each route gets its own address, since the table could otherwise use up one counter and
    // answer 429: index 123 becomes 10.9.1.23.
    const std::string address = "10.9." + std::to_string(index / 100) + "." + std::to_string(index % 100);
    ++index;
    auto response = server->request(http::method_name(route.method), sample_path(route.pattern), "", from(address));
    // Status 0 stands for a connection that gave no answer.
    EXPECT_NE(response.status, 0) << route.pattern;
    // The router's own 404 and 405 have no body; a handler's "not found" carries its error.
    const bool unrouted = (response.status == 404 || response.status == 405) && response.body.empty();
    EXPECT_FALSE(unrouted) << http::method_name(route.method) << " " << route.pattern << " " << response.status;
  }
}

TEST_F(SpineHttp, UnknownPathIs404WithEmptyBodyAndTheHeaders) {
  // The bare prefix and a known route with a trailing slash are in the list too: neither is
  // treated as the route itself.
  for (const char* path : {"/api/v1/nope", "/api/v1", "/api/v1/servers/", "/", "/index.html"}) {
    auto response = server->request("GET", path, "", from("10.1.0.1"));
    EXPECT_EQ(response.status, 404) << path;
    EXPECT_EQ(response.body, "") << path;
    expect_security_headers(response);
    EXPECT_EQ(response.header("vary"), "origin, access-control-request-method, access-control-request-headers");
  }
}

TEST_F(SpineHttp, PreflightFromAnAllowedOrigin) {
  auto response = server->request("OPTIONS", "/api/v1/servers", "",
                                  from("10.1.0.2", {{"origin", "http://localhost:5173"},
                                                    {"access-control-request-method", "POST"}}));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "");
  EXPECT_EQ(response.header("access-control-allow-origin"), "http://localhost:5173");
  // The full list is sent, not just the POST that was asked for.
  EXPECT_EQ(response.header("access-control-allow-methods"), "GET,POST,PUT,PATCH,DELETE,OPTIONS");
  EXPECT_EQ(response.header("access-control-allow-headers"),
            "authorization,content-type,ehbp-encapsulated-key,x-tinfoil-enclave-url");
  EXPECT_FALSE(response.header("access-control-allow-credentials"));
  expect_security_headers(response);
}

TEST_F(SpineHttp, The121stRequestInAMinuteIsRefusedButPreflightsAreNotCounted) {
  // 130 is more than the limit of 120, so if preflights were counted, this loop or the first GET
  // after it would already be refused.
  for (int i = 0; i < 130; ++i) ASSERT_EQ(server->request("OPTIONS", "/api/v1/servers", "", from("10.2.0.1")).status, 200);
  for (int i = 0; i < 120; ++i) {
    auto response = server->get("/api/v1/servers", from("10.2.0.1"));
    ASSERT_NE(response.status, 429) << "request " << i + 1;
  }
  auto refused = server->get("/api/v1/servers", from("10.2.0.1"));
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.body, "Too many requests. Please try again later.");
  EXPECT_EQ(refused.header("content-type"), "text/plain; charset=utf-8");
  expect_security_headers(refused);
  // Another address is still served: the counter belongs to the address, not to the server as a
  // whole.
  EXPECT_NE(server->get("/api/v1/servers", from("10.2.0.2")).status, 429);
}

TEST_F(SpineHttp, The11thSignInRequestInAMinuteIsRefused) {
  for (int i = 0; i < 10; ++i) {
    // The empty object is no valid sign-in, yet the request counts: the limit looks at requests,
    // not at successful ones.
    auto response = server->post_json("/api/v1/auth/login", "{}", from("10.3.0.1"));
    ASSERT_NE(response.status, 429) << "request " << i + 1;
  }
  EXPECT_EQ(server->post_json("/api/v1/auth/login", "{}", from("10.3.0.1")).status, 429);
  // Another path under /auth is refused as well, so they share the stricter counter. The server
  // list below is only the 13th request from this address, far below the general limit of 120.
  EXPECT_EQ(server->get("/api/v1/auth/me", from("10.3.0.1")).status, 429);
  EXPECT_NE(server->get("/api/v1/servers", from("10.3.0.1")).status, 429);
}

TEST_F(SpineHttp, HeadIsServedByGetWithoutBody) {
  auto get = server->get("/api/v1/update.json", from("10.4.0.1"));
  // Sent as raw bytes because the last check has to see whether anything follows the headers.
  auto raw = send_raw(server->port(), "HEAD /api/v1/update.json HTTP/1.1\r\nhost: x\r\nx-forwarded-for: 10.4.0.1\r\n"
                                      "connection: close\r\n\r\n");
  auto head = parse_response(raw);
  EXPECT_EQ(head.status, get.status);
  EXPECT_EQ(head.body, "");
  // The length is that of the body GET would send, although none is sent.
  EXPECT_EQ(head.header("content-length"), std::to_string(get.body.size()));
  EXPECT_TRUE(raw.ends_with("\r\n\r\n")) << raw;
}

TEST_F(SpineHttp, PercentEscapesInPathParameters) {
  // %FF%FE decodes to two bytes that are not valid UTF-8, and the message names the path parameter
  // concerned.
  auto invalid = server->request("GET", "/api/v1/invites/%FF%FE/public-preview", "", from("10.5.0.1"));
  EXPECT_EQ(invalid.status, 400);
  EXPECT_EQ(invalid.body, "Invalid URL: Invalid UTF-8 in `code`");
  auto fine = server->request("GET", "/api/v1/invites/a%20b/public-preview", "", from("10.5.0.1"));
  EXPECT_NE(fine.status, 400);
  // On a route for signed-in callers the caller is checked before the path is read.
  auto unsigned_caller = server->request("DELETE", "/api/v1/servers/%FF%FE", "", from("10.5.0.1"));
  // The same bad bytes as above, yet 401 instead of 400, because the missing token is noticed
  // first.
  EXPECT_EQ(unsigned_caller.status, 401);
  EXPECT_EQ(unsigned_caller.body, R"({"error":"Missing authorization header"})");
}

TEST_F(SpineHttp, KeepAliveServesSeveralRequestsOnOneConnection) {
  // Both requests are written at once. Only the second asks to close, so the server has to keep
  // the connection after the first answer and end it after the second.
  std::string two = "GET /api/v1/nope HTTP/1.1\r\nhost: x\r\nx-forwarded-for: 10.6.0.1\r\n\r\n"
                    "GET /api/v1/nope HTTP/1.1\r\nhost: x\r\nx-forwarded-for: 10.6.0.1\r\nconnection: close\r\n\r\n";
  auto raw = send_raw(server->port(), two, false);
  std::size_t count = 0;
  for (auto at = raw.find("HTTP/1.1 404"); at != std::string::npos; at = raw.find("HTTP/1.1 404", at + 1)) ++count;
  EXPECT_EQ(count, 2u) << raw;
}

TEST_F(SpineHttp, MalformedInputGetsAnAnswerAndTheServerLivesOn) {
  struct Case {
    const char* name;
    std::string bytes;
    int status;  // 0: the connection is just closed
  };
  // Complete but wrong input gets a 4xx answer; input that breaks off before the request is whole
  // gets none, and then there are no headers to check either.
  const Case cases[] = {
      {"garbage request line", "\x01\x02 garbage\r\n\r\n", 400},
      {"bad version", "GET / HTTP/9\r\n\r\n", 400},
      {"header without colon", "GET /api/v1/nope HTTP/1.1\r\nhost x\r\n\r\n", 400},
      {"oversize header", "GET /api/v1/nope HTTP/1.1\r\nx-big: " + std::string(100'000, 'a') + "\r\n\r\n", 431},
      {"bad chunk", "POST /api/v1/auth/login HTTP/1.1\r\nhost: x\r\ncontent-type: application/json\r\n"
                    "transfer-encoding: chunked\r\n\r\nzz\r\n", 400},
      {"truncated body", "POST /api/v1/auth/login HTTP/1.1\r\nhost: x\r\ncontent-length: 100\r\n\r\n{\"a\"", 0},
      {"truncated header", "GET /api/v1/nope HTTP/1.1\r\nhost:", 0},
      {"empty", "", 0},
  };
  for (const auto& c : cases) {
    auto raw = send_raw(server->port(), c.bytes);
    auto response = parse_response(raw);
    // The raw answer is cut to 200 bytes to keep the failure message short.
    EXPECT_EQ(response.status, c.status) << c.name << ": " << raw.substr(0, 200);
    if (c.status != 0) expect_security_headers(response);
  }
  EXPECT_TRUE(server->running());
  EXPECT_EQ(server->get("/api/v1/nope", from("10.7.0.1")).status, 404);
}

TEST_F(SpineHttp, ASlowClientDoesNotHoldUpOthers) {
  // Sends half a header and keeps its connection waiting for up to 2 seconds.
  std::thread slow([&] { send_raw(server->port(), "GET /api/v1/nope HTTP/1.1\r\nhost:", false, std::chrono::seconds(2)); });
  // Gives the slow client time to connect before the other request starts.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(server->get("/api/v1/nope", from("10.8.0.1")).status, 404);
  // The bound lies below the slow client's 2 seconds: a server that served it first would answer
  // only after about 1.9.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  // A std::thread destroyed while joinable ends the program, so the checks above are EXPECTs,
  // which do not return early past this join.
  slow.join();
}

TEST_F(SpineHttp, WebSocketRouteWithoutUpgradeReachesItsHandler) {
  auto response = server->get("/api/v1/ws", from("10.8.0.2"));
  // Not 404 means the route exists; not 401 means that no authorization header is demanded before
  // the handler runs.
  EXPECT_NE(response.status, 404);
  EXPECT_NE(response.status, 401);
  expect_security_headers(response);
}

}  // namespace
}  // namespace tovik::test
