#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/server_process.hpp"

namespace tovik::test {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A kept-alive client connection that sends requests and reads answers without bodies.
class Client {
 public:
  explicit Client(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) close();
  }
  Client(Client&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  ~Client() { close(); }

  void close() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

  // Sends a GET of an unknown path; the answer's head, or nothing when the server closed the
  // connection (or `timeout` passed) before a whole head arrived.
  std::optional<std::string> ask(std::chrono::milliseconds timeout = 2s) {
    const std::string request = "GET /api/v1/nope HTTP/1.1\r\nhost: x\r\n\r\n";
    if (fd_ < 0 || ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
      return std::nullopt;
    }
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

TEST(TransportConnections, PastTheCapNewClientsAreRefusedAtOnceWhileHeldOnesAreServed) {
  constexpr std::size_t descriptor_limit = 256;
  TestServer server({}, descriptor_limit);

  std::vector<Client> held;
  std::optional<Clock::duration> refusal_took;
  while (held.size() < descriptor_limit) {
    Client client(server.port());
    const auto start = Clock::now();
    if (!client.ask()) {
      refusal_took = Clock::now() - start;
      break;
    }
    held.push_back(std::move(client));
  }
  ASSERT_TRUE(refusal_took) << "no connection was refused below the descriptor limit";
  EXPECT_LT(*refusal_took, 1s);
  EXPECT_GT(held.size(), descriptor_limit / 2);

  for (int i = 0; i < 5; ++i) EXPECT_FALSE(Client(server.port()).ask()) << "refusal " << i + 2;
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
    served = Client(server.port()).ask().has_value();
    if (!served) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(served);
  EXPECT_TRUE(server.running());
}

}  // namespace
}  // namespace tovik::test
