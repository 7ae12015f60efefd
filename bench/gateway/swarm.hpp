#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

namespace tovik::bench {

using Clock = std::chrono::steady_clock;

// Many WebSocket clients, spread over one io_context per reading thread. Each counts the frames
// whose text holds `marker` and records when the last one of the current round arrived.
class Swarm {
 public:
  struct Options {
    std::uint16_t port = 0;
    std::string target = "/api/v1/ws";
    std::string marker = "\"user_typing\"";
    // For the gateway: the first frame to send and the text to wait for before a client counts as
    // ready. Empty for a server without authentication.
    bool authenticate = false;
    std::string ready_marker = "\"presence_update\"";
    unsigned threads = 4;
    std::size_t connect_batch = 200;
    // Called on the client's reading thread for every frame a ready client receives, with the
    // client's index and the arrival time.
    std::function<void(std::size_t client, std::string_view text, Clock::time_point arrived)> on_frame{};
  };

  explicit Swarm(Options options);
  ~Swarm();
  Swarm(const Swarm&) = delete;
  Swarm& operator=(const Swarm&) = delete;

  // Connects one client per token (or `count` clients without authentication) and waits until all
  // are ready. A stalled client stops reading once ready and has a tiny receive buffer.
  bool connect(const std::vector<std::string>& tokens, std::size_t stalled = 0);
  bool connect_anonymous(std::size_t count, std::size_t stalled = 0);

  std::size_t size() const;
  // Clients that read and are still connected.
  std::size_t reading_clients() const;
  // Connects again every reading client the server has closed (a client that fell behind the
  // announcements of a large connect storm misses Pings and is timed out); gives their number.
  std::size_t reconnect_closed();

  // Sends `text` from client `index` and waits until `expected` marked frames arrived; gives the time
  // from the send to the last of them.
  std::optional<Clock::duration> round(std::size_t index, const std::string& text, std::size_t expected,
                                       std::chrono::milliseconds timeout);

  // Sends one text frame from client `index`, without waiting.
  void send(std::size_t index, const std::string& text);

  // Sends one text frame from every client (each client once), without waiting.
  void send_from_all(const std::string& text);

  std::uint64_t marked_frames() const { return marked_.load(); }
  // Waits until no frame at all arrived for `quiet`.
  void settle(std::chrono::milliseconds quiet);
  // The time from the send of the last round to its first marked frame.
  Clock::duration last_round_first_frame() const;

 private:
  struct Client;
  bool connect_clients(std::size_t count, const std::vector<std::string>* tokens, std::size_t stalled);
  bool wait_ready(std::size_t target);
  void start_client(Client& client);
  void read_next(Client& client);
  void write(Client& client, std::shared_ptr<const std::string> text);

  Options options_;
  // One io_context per reading thread, each client on one of them: a client's handlers never run
  // at once without strands, and the threads share no scheduler.
  boost::asio::io_context& io_for(std::size_t index);
  std::vector<std::unique_ptr<boost::asio::io_context>> ios_;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
  std::vector<std::unique_ptr<Client>> clients_;
  std::vector<std::unique_ptr<Client>> retired_;  // closed clients replaced by reconnect_closed
  std::size_t stalled_ = 0;

  std::atomic<std::size_t> ready_{0};
  std::atomic<std::size_t> failed_{0};
  std::atomic<std::uint64_t> marked_{0};
  std::atomic<std::int64_t> last_marked_ns_{0};
  std::atomic<std::int64_t> first_marked_ns_{0};
  std::int64_t round_sent_ns_ = 0;
  std::atomic<std::uint64_t> received_{0};
};

}  // namespace tovik::bench
