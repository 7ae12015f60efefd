#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/http_client.hpp"
#include "tests/support/server_process.hpp"

namespace tovik::test {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A kept-alive client connection that sends requests and reads answers without bodies.
class Client {
 public:
  explicit Client(std::uint16_t port, const char* source = nullptr)
      : fd_(test::connect_loopback(port, SOCK_CLOEXEC, source)) {}
  Client(Client&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  ~Client() { close(); }

  void close() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

  // Sends a GET of an unknown path; the answer's head, or nothing when the server closed the
  // connection (or `timeout` passed) before a whole head arrived.
  std::optional<std::string> ask(std::chrono::milliseconds timeout = 2s) {
    if (!send("GET /api/v1/nope HTTP/1.1\r\nhost: x\r\n\r\n")) return std::nullopt;
    return read_head(timeout);
  }

  bool send(std::string_view bytes) {
    return fd_ >= 0 && ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }

  std::optional<std::string> read_head(std::chrono::milliseconds timeout) {
    std::string head;
    const auto deadline = Clock::now() + timeout;
    while (head.find("\r\n\r\n") == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      pollfd waiting{fd_, POLLIN, 0};
      if (left <= 0 || ::poll(&waiting, 1, static_cast<int>(left)) <= 0) return std::nullopt;
      char chunk[1024];
      const auto got = ::recv(fd_, chunk, sizeof chunk, 0);
      if (got <= 0) return std::nullopt;
      head.append(chunk, static_cast<std::size_t>(got));
    }
    return head;
  }

 private:
  int fd_;
};

std::size_t occurrences(const std::string& text, std::string_view part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// Loopback source addresses, one per simulated client address.
std::string client_address(std::size_t n) { return "127.0.0." + std::to_string(n + 1); }

// Opens connections from `source` until one is refused (or `most` are held); the held ones.
std::vector<Client> fill_from(std::uint16_t port, const std::string& source, std::size_t most) {
  std::vector<Client> held;
  while (held.size() < most) {
    Client client(port, source.c_str());
    if (!client.ask()) break;
    held.push_back(std::move(client));
  }
  return held;
}

TEST(TransportConnections, PastTheCapNewClientsAreRefusedAtOnceWhileHeldOnesAreServed) {
  constexpr std::size_t descriptor_limit = 256;
  TestServer server({}, descriptor_limit);

  // Many addresses, each up to its share, until the cap refuses an address's first connection.
  std::vector<Client> held;
  std::optional<Clock::duration> refusal_took;
  for (std::size_t n = 0; n < 64 && !refusal_took; ++n) {
    const auto start = Clock::now();
    auto from_one = fill_from(server.port(), client_address(n), descriptor_limit);
    if (from_one.empty()) refusal_took = Clock::now() - start;
    for (auto& client : from_one) held.push_back(std::move(client));
  }
  ASSERT_TRUE(refusal_took) << "no connection was refused below the descriptor limit";
  EXPECT_LT(*refusal_took, 1s);
  EXPECT_GT(held.size(), descriptor_limit / 2);

  for (int i = 0; i < 5; ++i) EXPECT_FALSE(Client(server.port(), "127.0.1.1").ask()) << "refusal " << i + 2;
  for (const auto deadline = Clock::now() + 3s;
       occurrences(server.output(), "connection limit of") == 0 && Clock::now() < deadline;) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(occurrences(server.output(), "connection limit of"), 1u) << server.output();

  // Connections below the cap are still served.
  for (Client* client : {&held.front(), &held.back()}) {
    auto answer = client->ask();
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->starts_with("HTTP/1.1 404")) << *answer;
  }

  // Closing some makes room again.
  for (int i = 0; i < 10; ++i) {
    held.back().close();
    held.pop_back();
  }
  bool served = false;
  for (const auto deadline = Clock::now() + 3s; !served && Clock::now() < deadline;) {
    served = Client(server.port(), "127.0.1.2").ask().has_value();
    if (!served) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(served);
  EXPECT_TRUE(server.running());
}

// One address holds at most a sixteenth of the cap (192 under 256 descriptors), and then leaves
// room for others; behind a trusted proxy, where every peer is the proxy, there is no share.
TEST(TransportConnections, OneAddressAtItsShareLeavesRoomForOthers) {
  constexpr std::size_t descriptor_limit = 256;
  constexpr std::size_t share = 12;
  {
    TestServer server({}, descriptor_limit);
    auto first = fill_from(server.port(), "127.0.0.1", descriptor_limit);
    EXPECT_EQ(first.size(), share);
    for (const auto deadline = Clock::now() + 3s;
         occurrences(server.output(), "connection share of 12 per address reached by 127.0.0.1") == 0 &&
         Clock::now() < deadline;) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(occurrences(server.output(), "connection share of"), 1u) << server.output();

    auto second = fill_from(server.port(), "127.0.0.2", descriptor_limit);
    EXPECT_EQ(second.size(), share) << "another address is served beside the first";
    ASSERT_TRUE(first.front().ask()) << "held connections stay served";

    first.back().close();
    bool again = false;
    for (const auto deadline = Clock::now() + 3s; !again && Clock::now() < deadline;) {
      again = Client(server.port(), "127.0.0.1").ask().has_value();
      if (!again) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(again) << "a closed connection gives its address's slot back";
  }
  {
    TestServer proxied({{"TRUST_PROXY", "1"}}, descriptor_limit);
    EXPECT_GT(fill_from(proxied.port(), "127.0.0.1", 3 * share).size(), share);
  }
}

// Bodies declared at the largest limit hold the process's whole body budget while they are still
// to come. One more body waits its moment for room and is turned away with 503 and a close; a held
// body that goes away gives its room to the next.
TEST(TransportConnections, BodiesPastTheProcessBudgetAreAnswered503UntilRoomFreesUp) {
  constexpr std::size_t largest_body = 26'214'400;  // the routes' limit; the budget holds ten
  TestServer server({{"TRUST_PROXY", "1"}, {"TOVIK_TEST_TIMINGS", "body_room_wait=300ms"}});
  auto sign_in_head = [](int address, std::size_t length) {
    return "POST /api/v1/auth/login HTTP/1.1\r\nhost: x\r\nx-forwarded-for: 10.40." + std::to_string(address / 256) + "." +
           std::to_string(address % 256) +
           "\r\ncontent-type: application/json\r\ncontent-length: " + std::to_string(length) + "\r\n\r\n";
  };
  std::vector<Client> holding;
  for (int i = 1; i <= 10; ++i) {
    holding.emplace_back(server.port());
    ASSERT_TRUE(holding.back().send(sign_in_head(i, largest_body)));
  }

  // A small whole body is served while room is left, so ask until the held ones have taken theirs.
  int address = 100;
  auto small_sign_in = [&] {  // a fresh name each time, so no name's failure count blocks it
    const std::string small = R"({"username":"nobody)" + std::to_string(++address) + R"(","password":"wrong-password"})";
    const std::string head = sign_in_head(address, small.size());
    const std::string closing = head.substr(0, head.size() - 2) + "connection: close\r\n\r\n";
    const auto start = Clock::now();
    auto response = parse_response(send_raw(server.port(), closing + small, false, 5s));
    return std::pair{response, Clock::now() - start};
  };
  std::optional<std::pair<HttpResponse, Clock::duration>> refused;
  for (const auto deadline = Clock::now() + 5s; !refused && Clock::now() < deadline;) {
    auto attempt = small_sign_in();
    if (attempt.first.status == 503) refused = attempt;
    else ASSERT_EQ(attempt.first.status, 401) << attempt.first.body;
  }
  ASSERT_TRUE(refused) << "the budget never filled up";
  EXPECT_EQ(refused->first.header("retry-after"), "1");
  EXPECT_EQ(refused->first.header("connection"), "close");
  EXPECT_GE(refused->second, 250ms) << "refused without waiting for room";
  EXPECT_LT(refused->second, 3s);

  holding.front().close();
  bool served = false;
  for (const auto deadline = Clock::now() + 3s; !served && Clock::now() < deadline;) {
    served = small_sign_in().first.status == 401;
  }
  EXPECT_TRUE(served) << "the room of a closed body was not given back";
  EXPECT_TRUE(server.running());
}

}  // namespace
}  // namespace tovik::test
