/*
 * Sends hand-written HTTP/1.x requests to one shared server and checks how it delimits, refuses
 * and answers them. Raw text is needed because the cases depend on contradictory headers, missing
 * bodies and odd request lines. Most of the traffic follows one path: a table row becomes a
 * request, send_raw returns what came back, count_answers checks that there was one answer, and
 * parse_response gives its status. Since the server outlives the single test, requests name client
 * addresses through x-forwarded-for, with a separate 10.x range for each test, so that one test's
 * sign-in attempts do not use up another's limit.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tests/support/server_process.hpp"

namespace tovik::test {
namespace {

using Clock = std::chrono::steady_clock;

// Counts status lines by their prefix in the whole raw text, bodies included. Two answers on one
// connection give 2, which parse_response's single status would not reveal; no answer gives 0.
std::size_t count_answers(const std::string& raw) {
  std::size_t count = 0;
  for (auto at = raw.find("HTTP/1."); at != std::string::npos; at = raw.find("HTTP/1.", at + 1)) ++count;
  return count;
}

// The server is started once for the suite and deleted after its last test. TRUST_PROXY is set so
// that the x-forwarded-for values in the requests stand for different clients.
class TransportFraming : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server = new TestServer(EnvList{{"TRUST_PROXY", "1"}}); }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  static TestServer* server;
};
TestServer* TransportFraming::server = nullptr;

// Each request carries a second request as its body. A server that reads the body with another
// length than a proxy in front of it would run that second request: it must answer once and close.
TEST_F(TransportFraming, AmbiguousBodyFramingIsRefusedOnceAndTheConnectionCloses) {
  // This text is 38 bytes long, so the cases that use `length` declare content-length: 38, exactly
  // the size of the hidden request. Its path is unknown, so running it would add a second answer
  // and raise the count to 2.
  const std::string smuggled = "GET /api/v1/nope HTTP/1.1\r\nhost: x\r\n\r\n";
  const std::string length = std::to_string(smuggled.size());
  struct Case {
    const char* name;
    std::string framing;  // header lines
    const char* version = "HTTP/1.1";
    int status = 400;
  };
  // A row without a version or status uses HTTP/1.1 and 400. The last row expects 501 instead:
  // chunked comes last there, so the framing is clear, but the coding before it is not one the
  // server implements.
  const Case cases[] = {
      {"unknown coding", "transfer-encoding: foo\r\n"},
      {"chunked not last", "transfer-encoding: chunked, gzip\r\n"},
      {"chunked not last, two fields", "transfer-encoding: chunked\r\ntransfer-encoding: gzip\r\n"},
      {"chunked twice", "transfer-encoding: chunked, chunked\r\n"},
      {"empty coding", "transfer-encoding: \r\n"},
      {"length, then chunked", "content-length: " + length + "\r\ntransfer-encoding: chunked\r\n"},
      {"chunked, then length", "transfer-encoding: chunked\r\ncontent-length: " + length + "\r\n"},
      {"unknown coding and length", "transfer-encoding: foo\r\ncontent-length: " + length + "\r\n"},
      {"length repeated", "content-length: " + length + "\r\ncontent-length: " + length + "\r\n"},
      {"length as a list", "content-length: " + length + ", " + length + "\r\n"},
      {"lengths differ", "content-length: " + length + "\r\ncontent-length: 1\r\n"},
      {"chunked on HTTP/1.0", "transfer-encoding: chunked\r\n", "HTTP/1.0"},
      {"coding before chunked", "transfer-encoding: gzip, chunked\r\n", "HTTP/1.1", 501},
  };
  int index = 0;
  for (const auto& c : cases) {
    // `framing` brings its own line ends, so the single CRLF after it closes the head and
    // `smuggled` starts as the body. There are thirteen cases and the sign-in limit is ten per
    // address, hence a new address for each; with a shared one, the last cases could get 429.
    const std::string request = std::string("POST /api/v1/auth/login ") + c.version + "\r\nhost: x\r\n" +
                                "x-forwarded-for: 10.30.0." + std::to_string(++index) + "\r\n" +
                                "content-type: application/json\r\n" + c.framing + "\r\n" + smuggled;
    const auto start = Clock::now();
    const std::string raw = send_raw(server->port(), request, false, std::chrono::seconds(5));
    // The request does not ask for a close, so an early end is the server's own decision. The
    // three-second bound lies below the five seconds given to send_raw, which keeps a close apart
    // from a wait that ran out.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(3)) << c.name << ": the connection stayed open";
    EXPECT_EQ(count_answers(raw), 1u) << c.name << ": " << raw;
    EXPECT_EQ(parse_response(raw).status, c.status) << c.name << ": " << raw.substr(0, 200);
  }
}

TEST_F(TransportFraming, SoundFramingStillCarriesTheBody) {
  const std::string body = R"({"username":"nobody","password":"wrong-password"})";
  // Builds one chunk: the size in hexadecimal, CRLF, the data, CRLF. Ten bytes give the size line
  // "a"; the remaining 39 of the 49-byte body give "27".
  auto chunk = [](const std::string& data) {
    char size[16];
    std::snprintf(size, sizeof size, "%zx", data.size());
    return std::string(size) + "\r\n" + data + "\r\n";
  };
  const std::string head = "POST /api/v1/auth/login HTTP/1.1\r\nhost: x\r\nx-forwarded-for: 10.31.0.1\r\n"
                           "content-type: application/json\r\nconnection: close\r\n";
  // The capital letter checks that coding names are compared without regard to case. The cut after
  // ten bytes falls inside the key "username", so neither chunk is valid JSON alone and the server
  // has to join them. The zero-size chunk ends the body.
  const std::string chunked = head + "transfer-encoding: Chunked\r\n\r\n" + chunk(body.substr(0, 10)) +
                              chunk(body.substr(10)) + "0\r\n\r\n";
  const std::string sized = head + "content-length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  for (const auto& request : {chunked, sized}) {
    auto response = parse_response(send_raw(server->port(), request));
    // The wrong-credentials answer proves that the body arrived whole: the server had to parse it
    // and reach the password check to give this text.
    EXPECT_EQ(response.status, 401) << request;
    EXPECT_EQ(response.body, R"({"error":"Invalid username or password"})") << request;
  }
}

// A head that promises a body it never sends: everything decided on the head is answered at once,
// and the connection then closes instead of waiting for the body.
TEST_F(TransportFraming, AnswersDecidedOnTheHeadComeWithoutTheBodyAndClose) {
  // This address is used up before the table runs, and one row returns to it to get 429. The other
  // rows have addresses of their own.
  const std::string crowded = "10.32.0.9";
  for (int i = 0; i < 10; ++i) {  // the sign-in limit's ten requests for one address
    http_request(server->port(), "POST", "/api/v1/auth/login", "{}",
                 {{"x-forwarded-for", crowded}, {"content-type", "application/json"}});
  }
  struct Case {
    const char* name;
    std::string head;
    int status;
  };
  const Case cases[] = {
      {"signed-in route without a token", "POST /api/v1/servers HTTP/1.1\r\nx-forwarded-for: 10.32.0.1\r\n", 401},
      {"signed-in route with a bad token",
       "POST /api/v1/servers HTTP/1.1\r\nx-forwarded-for: 10.32.0.2\r\nauthorization: Bearer nope\r\n", 401},
      {"address over its limit", "POST /api/v1/auth/login HTTP/1.1\r\nx-forwarded-for: " + crowded + "\r\n", 429},
      {"unknown path", "POST /api/v1/no-such-thing HTTP/1.1\r\nx-forwarded-for: 10.32.0.3\r\n", 404},
      {"wrong method", "PATCH /api/v1/auth/login HTTP/1.1\r\nx-forwarded-for: 10.32.0.4\r\n", 405},
  };
  for (const auto& c : cases) {
    // A thousand bytes are declared and none follow. A server that read the body before deciding
    // would still be waiting when the one-second bound below passes.
    const std::string request = c.head + "host: x\r\ncontent-type: application/json\r\ncontent-length: 1000\r\n\r\n";
    const auto start = Clock::now();
    const std::string raw = send_raw(server->port(), request, false, std::chrono::seconds(5));
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(1)) << c.name << ": no answer and close within 1 s";
    EXPECT_EQ(count_answers(raw), 1u) << c.name << ": " << raw;
    EXPECT_EQ(parse_response(raw).status, c.status) << c.name << ": " << raw.substr(0, 200);
  }
}

// The edges of the request line and Host: each request is answered once with its status, the
// refused ones close the connection.
TEST_F(TransportFraming, RequestLinesAndHostsAreHeldToTheirRules) {
  // The method, path and version add 29 bytes to the query. That makes request lines of 9245 and
  // 7197 bytes, on either side of the 8192-byte limit.
  const std::string long_query(9 * 1024, 'q');
  const std::string near_query(7 * 1024, 'q');
  struct Case {
    const char* name;
    std::string head;  // request line and fields, without the final empty line
    int status;
  };
  // No row carries a token, so 401 is the sign of success here: the request line and Host were
  // accepted and the request reached a route that needs sign-in. The 404 row shows that the path
  // inside an absolute URL is what gets routed.
  const Case cases[] = {
      {"origin form", "GET /api/v1/servers HTTP/1.1\r\nhost: x", 401},
      {"absolute form", "GET http://chat.example/api/v1/servers HTTP/1.1\r\nhost: x", 401},
      {"absolute form, port and query", "GET HTTPS://chat.example:8443/api/v1/servers?a=1 HTTP/1.1\r\nhost: x", 401},
      {"absolute form of an unknown path", "GET http://chat.example/api/v1/nope HTTP/1.1\r\nhost: x", 404},
      {"HTTP/1.1 without Host", "GET /api/v1/servers HTTP/1.1", 400},
      {"two Host fields", "GET /api/v1/servers HTTP/1.1\r\nhost: x\r\nhost: y", 400},
      {"HTTP/1.0 without Host", "GET /api/v1/servers HTTP/1.0", 401},
      {"request line over 8 KiB", "GET /api/v1/servers?" + long_query + " HTTP/1.1\r\nhost: x", 414},
      {"request line under 8 KiB", "GET /api/v1/servers?" + near_query + " HTTP/1.1\r\nhost: x", 401},
      {"HTTP/2.0", "GET /api/v1/servers HTTP/2.0\r\nhost: x", 505},
      {"HTTP/3.1", "GET /api/v1/servers HTTP/3.1\r\nhost: x", 505},
  };
  int index = 0;
  for (const auto& c : cases) {
    // `head` has no final line end, so the added text starts with one. The accepted requests need
    // connection: close, as otherwise the server could keep the connection open after answering.
    const std::string request =
        c.head + "\r\nx-forwarded-for: 10.33.0." + std::to_string(++index) + "\r\nconnection: close\r\n\r\n";
    const std::string raw = send_raw(server->port(), request, false, std::chrono::seconds(5));
    EXPECT_EQ(count_answers(raw), 1u) << c.name << ": " << raw.substr(0, 200);
    EXPECT_EQ(parse_response(raw).status, c.status) << c.name << ": " << raw.substr(0, 200);
  }
}

}  // namespace
}  // namespace tovik::test
