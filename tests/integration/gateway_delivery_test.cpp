// Delivery through the real server under load: a connection that stops reading is closed at its
// queue bound, saying why, while every other connection keeps getting each frame, and Pings keep
// their period while a backlog of large frames is written.

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <set>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "tests/integration/gateway_client.hpp"
#include "tests/integration/gateway_suite.hpp"

namespace tovik::test {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

struct DeliverySettings {
  static constexpr auto ping_interval = 250ms;
  static constexpr std::string_view timings = "ping_interval=250ms,reader_behind=100ms";
  static EnvList extra_env() { return {{"TRUST_PROXY", "1"}}; }
};

// The largest content a message may have: a few hundred of them fill any socket buffer.
const std::string large_content(12000, 'x');
// A receive buffer this small keeps a stalled client from holding back much in its own socket.
constexpr int small_receive_buffer = 4096;
constexpr std::string_view queue_full_line = "ws send queue full";

class GatewayDelivery : public GatewaySuite<DeliverySettings> {
 protected:
  void SetUp() override {
    poster_ = add_user("poster");
    stalled_user_ = add_user("stalled");
    reader_user_ = add_user("reader");
    const auto community = add_server(poster_, {stalled_user_, reader_user_});
    channel_ = add_channel(community, "general");
  }

  // A message over HTTP, each request from its own forwarded address so the general limit stays out
  // of the way.
  void post_message(const std::string& content) {
    const unsigned n = ++request_number_;
    auto headers = bearer(poster_);
    headers.emplace_back("x-forwarded-for", "10.7." + std::to_string(n / 250 % 250) + "." + std::to_string(n % 250 + 1));
    const auto answer = server->post_json("/api/v1/channels/" + channel_ + "/messages",
                                          json::serialize(json::object{{"content", content}, {"nonce", ""}}), headers);
    EXPECT_EQ(answer.status, 201) << answer.body.substr(0, 200);
  }

  // Posts `count` messages of the largest size from a few threads at once; gives `count`.
  int post_large_messages(int count) {
    std::atomic<int> left = count;
    std::vector<std::thread> posters;
    for (int i = 0; i < 4; ++i) {
      posters.emplace_back([&] {
        while (left.fetch_sub(1) > 0) post_message(large_content);
      });
    }
    for (auto& poster : posters) poster.join();
    return count;
  }

  static std::size_t count_of(std::string_view text, std::string_view part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++count;
    return count;
  }

  // Lines the server has logged for dropped frames since `from` (a size of its output).
  static std::size_t drops_since(std::size_t from) {
    const auto output = server->output();
    return count_of(std::string_view(output).substr(std::min(from, output.size())), queue_full_line);
  }

  // The sequences of the new_message frames among `frames`, in arrival order.
  static std::vector<std::int64_t> sequences_of(const std::vector<json::value>& frames) {
    std::vector<std::int64_t> sequences;
    for (const auto& frame : frames) {
      if (frame.at("type") == "new_message") sequences.push_back(frame.at("data").at("sequence").as_int64());
    }
    return sequences;
  }

  static std::vector<std::int64_t> one_to(std::int64_t n) {
    std::vector<std::int64_t> sequences(static_cast<std::size_t>(n));
    for (std::int64_t i = 0; i < n; ++i) sequences[static_cast<std::size_t>(i)] = i + 1;
    return sequences;
  }

  User poster_;
  User stalled_user_;
  User reader_user_;
  std::string channel_;
  static inline std::atomic<unsigned> request_number_{0};
};

// Once it reads again, the stalled connection gets the frames queued before its bound in order and
// then the Close (1013, "Send queue full"); a new connection and the history after the last
// sequence it held (what the web client does on that Close) give it every message.
TEST_F(GatewayDelivery, AStalledReaderIsClosedAtItsQueueBoundAndLosesNothingOnceItReadsAgain) {
  auto stalled = GatewayClient::open_authenticated(server->port(), stalled_user_.token, small_receive_buffer);
  ASSERT_TRUE(stalled);
  ASSERT_TRUE(stalled->next_of("presence_update"));
  stalled->drain(200ms);
  auto reader = connect(reader_user_);
  reader->drain(200ms);
  const std::size_t output_before = server->output().size();

  // Large messages until the stalled connection's queue overflows, then some more.
  stalled->pause_reading();
  std::int64_t posted = 0;
  std::vector<json::value> read;
  while (posted < 3000 && drops_since(output_before) == 0) {
    posted += post_large_messages(40);
    for (auto& frame : reader->drain(1ms)) read.push_back(std::move(frame));
  }
  ASSERT_GT(drops_since(output_before), 0u) << "the stalled queue never filled";
  posted += post_large_messages(20);

  // The reader has everything while the other connection is still stalled.
  for (auto& frame : reader->drain(500ms)) read.push_back(std::move(frame));
  EXPECT_EQ(sequences_of(read), one_to(posted));

  stalled->resume_reading();
  const auto kept = sequences_of(stalled->drain(1s));
  ASSERT_TRUE(stalled->wait_closed());
  EXPECT_TRUE(stalled->got_close_frame());
  EXPECT_EQ(stalled->close_code_and_reason(), std::make_pair(1013u, std::string("Send queue full")));
  EXPECT_EQ(drops_since(output_before), 1u) << "one line for the connection";
  ASSERT_FALSE(kept.empty());
  EXPECT_EQ(kept, one_to(static_cast<std::int64_t>(kept.size()))) << "in order, without a gap";
  std::cout << "paused client: " << posted << " new_message frames posted, " << kept.size()
            << " delivered before the Close\n";

  // Reconnected, it reads the history back to the last sequence it holds.
  auto again = GatewayClient::open_authenticated(server->port(), stalled_user_.token);
  ASSERT_TRUE(again);
  std::set<std::int64_t> held(kept.begin(), kept.end());
  std::int64_t before = 0;  // none: the newest page
  while (true) {
    const std::string query = before == 0 ? "?limit=100" : "?limit=100&before=" + std::to_string(before);
    const auto page = server->get("/api/v1/channels/" + channel_ + "/messages" + query, bearer(stalled_user_));
    ASSERT_EQ(page.status, 200) << page.body.substr(0, 200);
    const auto messages = json::parse(page.body).as_array();
    if (messages.empty()) break;
    std::int64_t oldest = messages.front().at("sequence").as_int64();
    for (const auto& message : messages) {
      const auto sequence = message.at("sequence").as_int64();
      held.insert(sequence);
      oldest = std::min(oldest, sequence);
    }
    if (oldest <= kept.back() + 1) break;
    before = oldest;
  }
  const auto every = one_to(posted);
  EXPECT_EQ(std::vector<std::int64_t>(held.begin(), held.end()), every) << "every message is held again";

  post_message("after the reconnection");
  const auto after = again->next_of("new_message");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->at("data").at("sequence").as_int64(), posted + 1);
}

// The writer sends whatever is queued in one write and adds a due Ping behind it. A Ping that fell
// due while the connection was stalled behind a backlog goes out right behind that backlog, and a
// steady stream of frames never starves the Pings.
TEST_F(GatewayDelivery, PingsKeepTheirPeriodBehindABacklogAndUnderASteadyStream) {
  constexpr auto period = DeliverySettings::ping_interval;
  auto watcher = GatewayClient::open_authenticated(server->port(), reader_user_.token, small_receive_buffer);
  ASSERT_TRUE(watcher);
  ASSERT_TRUE(watcher->next_of("presence_update"));
  watcher->drain(200ms);

  std::atomic<bool> streaming = true;
  std::atomic<std::int64_t> posted = 0;
  std::thread poster([&] {
    while (streaming) {
      post_message(large_content);
      ++posted;
      std::this_thread::sleep_for(5ms);
    }
  });

  // Stalled for several periods while the backlog grows behind the socket.
  watcher->pause_reading();
  const auto stall_start = SteadyClock::now();
  while (SteadyClock::now() - stall_start < period * 3 || posted < 60) std::this_thread::sleep_for(10ms);
  const auto resumed = SteadyClock::now();
  watcher->resume_reading();

  // Then a steady stream for several more periods.
  while (SteadyClock::now() - resumed < period * 8) std::this_thread::sleep_for(10ms);
  streaming = false;
  poster.join();
  const auto stream_end = SteadyClock::now();
  const auto frames = watcher->drain(500ms);

  std::vector<SteadyClock::time_point> pings;
  for (const auto at : watcher->ping_times()) {
    if (at >= resumed && at <= stream_end) pings.push_back(at);
  }
  ASSERT_FALSE(pings.empty()) << "no Ping while frames streamed";
  // The bounds leave room for a loaded machine; a starved Ping misses them by the whole stream.
  EXPECT_LT(pings.front() - resumed, period * 3) << "the Ping due during the stall came late";
  for (std::size_t i = 1; i < pings.size(); ++i) {
    EXPECT_LT(pings[i] - pings[i - 1], period * 3) << "gap before Ping " << i;
  }
  EXPECT_LT(stream_end - pings.back(), period * 3) << "the last Ping came too early in the stream";

  // The Pings took their places between whole frames: every message arrived, in order.
  EXPECT_EQ(sequences_of(frames), one_to(posted));
}

}  // namespace
}  // namespace tovik::test
