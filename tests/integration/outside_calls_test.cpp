#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/http_client.hpp"
#include "tests/support/server_process.hpp"

namespace tovik::test {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// An outside host that takes every connection and never answers on it.
class SilentHost {
 public:
  SilentHost() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 128);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    accepting_ = std::thread([this] {
      for (;;) {
        const int fd = ::accept(listener_, nullptr, nullptr);
        if (fd < 0) return;
        std::lock_guard lock(mutex_);
        held_.push_back(fd);
      }
    });
  }
  ~SilentHost() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    accepting_.join();
    for (int fd : held_) ::close(fd);
  }

  std::uint16_t port() const { return port_; }
  std::size_t connections() const {
    std::lock_guard lock(mutex_);
    return held_.size();
  }

 private:
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread accepting_;
  mutable std::mutex mutex_;
  std::vector<int> held_;
};

// A request written on its own connection, whose answer is read later (or never).
struct Pending {
  int fd = -1;
  ~Pending() {
    if (fd >= 0) ::close(fd);
  }
  // The answer's status when one arrives within `wait`, 0 otherwise.
  unsigned status_within(std::chrono::milliseconds wait, std::string* head = nullptr) const {
    std::string got;
    const auto deadline = Clock::now() + wait;
    while (got.find("\r\n\r\n") == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      pollfd waiting{fd, POLLIN, 0};
      if (left <= 0 || ::poll(&waiting, 1, static_cast<int>(left)) <= 0) return 0;
      char chunk[2048];
      const auto n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return 0;
      got.append(chunk, static_cast<std::size_t>(n));
    }
    if (head) *head = got;
    return static_cast<unsigned>(std::stoul(got.substr(9, 3)));
  }
};

std::chrono::microseconds median(std::vector<std::chrono::microseconds> samples) {
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

// Previews of a host that never answers hold turns of their own: past the cap they are refused at
// once, and a database route keeps its speed while they wait.
TEST(OutsideCalls, PreviewsOfASilentHostLeaveDatabaseRoutesTheirSpeed) {
  SilentHost silent;
  TestServer server({{"TRUST_PROXY", "1"},
                     {"TOVIK_TEST_HOST_REDIRECT", "silent.test=127.0.0.1:" + std::to_string(silent.port())}});
  std::vector<RegisteredUser> users;
  for (int i = 0; i < 10; ++i)
    users.push_back(register_user(server, "previewer" + std::to_string(i), {{"x-forwarded-for", "10.9.0." + std::to_string(i + 1)}}));
  const RegisteredUser bystander = register_user(server, "bystander", {{"x-forwarded-for", "10.9.1.1"}});

  int sent = 0;
  const auto post_server = [&] {
    HeaderList headers = bystander.auth();
    headers.emplace_back("x-forwarded-for", "10.8." + std::to_string(sent / 200) + "." + std::to_string(sent % 200 + 1));
    ++sent;
    const auto start = Clock::now();
    const auto answer = server.post_json("/api/v1/servers", R"({"name":"Bystander"})", headers);
    EXPECT_EQ(answer.status, 201u) << answer.body;
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
  };
  std::vector<std::chrono::microseconds> idle, during;
  for (int i = 0; i < 40; ++i) idle.push_back(post_server());

  // 30 previews at once, three from each user.
  std::vector<Pending> previews(30);
  for (std::size_t i = 0; i < previews.size(); ++i) {
    const auto& user = users[i % users.size()];
    const std::string body = R"({"url":"http://silent.test/page-)" + std::to_string(i) + R"("})";
    const std::string request = "POST /api/v1/link-preview HTTP/1.1\r\nhost: x\r\nauthorization: Bearer " + user.token +
                                "\r\nx-forwarded-for: 10.7.0." + std::to_string(i + 1) +
                                "\r\ncontent-type: application/json\r\ncontent-length: " + std::to_string(body.size()) +
                                "\r\n\r\n" + body;
    previews[i].fd = connect_loopback(server.port(), SOCK_CLOEXEC);
    ASSERT_EQ(::send(previews[i].fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  }
  const std::size_t admitted = 16;  // the previews' cap
  for (const auto deadline = Clock::now() + 4s; silent.connections() < admitted && Clock::now() < deadline;)
    std::this_thread::sleep_for(5ms);
  ASSERT_EQ(silent.connections(), admitted);

  for (int i = 0; i < 40; ++i) during.push_back(post_server());
  // A route held behind the previews would wait for them to time out (5 s) on every request. The
  // median, not the slowest of 40, is compared: one post delayed by a busy machine (tests run in
  // parallel, here under sanitizers) is no stall.
  const auto before = median(idle);
  const auto stalled = median(during);
  EXPECT_LT(stalled, std::max<std::chrono::microseconds>(5 * before, before + 100ms))
      << "median idle " << before.count() << " us, with previews waiting " << stalled.count() << " us";
  EXPECT_LT(std::ranges::max(during), 1s) << "a post was held behind the previews";

  std::size_t refused = 0;
  for (const auto& preview : previews) {
    std::string head;
    if (preview.status_within(50ms, &head) != 503) continue;
    ++refused;
    EXPECT_NE(head.find("retry-after: 5\r\n"), std::string::npos) << head;
  }
  EXPECT_EQ(refused, previews.size() - admitted) << "the rest were refused at once";
  EXPECT_EQ(silent.connections(), admitted);
}

}  // namespace
}  // namespace tovik::test
