#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

namespace tovik::test {

// A WebSocket client of the gateway for tests. A background thread reads every frame into a queue;
// the test takes them with timeouts.
class GatewayClient {
 public:
  struct Refused {
    int status = 0;  // HTTP status of the refused upgrade, 0 when there was no answer
  };

  static std::expected<std::unique_ptr<GatewayClient>, Refused> open(
      std::uint16_t port, std::optional<std::string> origin = std::nullopt,
      std::optional<int> receive_buffer = std::nullopt);
  // Opens and sends the "auth" frame with the token. `receive_buffer` sets the socket's receive
  // buffer (SO_RCVBUF) before connecting, so that a client that stops reading holds back little.
  static std::unique_ptr<GatewayClient> open_authenticated(std::uint16_t port, std::string_view token,
                                                           std::optional<int> receive_buffer = std::nullopt);

  ~GatewayClient();
  GatewayClient(const GatewayClient&) = delete;
  GatewayClient& operator=(const GatewayClient&) = delete;

  void send_text(std::string text);
  void send_binary(std::string bytes);
  void send(std::string_view type, const boost::json::value& data);
  // A Ping control frame.
  void send_ping();
  // Sends a Close frame and waits for the server's.
  void close();

  // The next text frame within the timeout, parsed.
  std::optional<boost::json::value> next(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // The next text frame of one type, dropping the frames before it.
  std::optional<boost::json::value> next_of(std::string_view type,
                                            std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Every text frame that arrives until none came for `quiet`.
  std::vector<boost::json::value> drain(std::chrono::milliseconds quiet = std::chrono::milliseconds(300));
  // Every text frame that arrives before the answer to a "ping" sent now. A user's frames reach
  // him in the order they were sent, so this is everything sent to him before the ping, without
  // waiting for a quiet moment; a missing pong fails the test.
  std::vector<boost::json::value> frames_until_pong();
  // True once the connection has ended (a Close frame, or the stream's end or failure) within the
  // timeout. Text frames arriving meanwhile are kept.
  bool wait_closed(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Whether the server's Close frame arrived (rather than a bare end of the stream).
  bool got_close_frame() const;
  // The code and reason of the server's Close frame (0 and "" before one arrived).
  std::pair<unsigned, std::string> close_code_and_reason() const;
  // Pings the server sent.
  int pings_received() const;
  // When each of them was read.
  std::vector<std::chrono::steady_clock::time_point> ping_times() const;

  // Stops reading from the socket after the frame being read, as a client that stalls; frames
  // read already stay available. Resuming reads on from where it stopped.
  void pause_reading();
  void resume_reading();

 private:
  struct Impl;
  explicit GatewayClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Frame types in arrival order.
std::vector<std::string> types_of(const std::vector<boost::json::value>& frames);

}  // namespace tovik::test
