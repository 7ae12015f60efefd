/*
 * Runs one WebSocket connection on its own io_context thread and gives the test thread blocking
 * calls over it. Connecting and the upgrade happen synchronously on the caller's thread. Once the
 * thread runs, the stream is touched by handlers there, so sending, pausing and closing post their
 * work to it and wait on a promise for up to five seconds. Incoming text comes back through
 * `frames`, guarded by `mutex` and announced by `changed`. The read loop records the end of the
 * connection under the same lock, so waiting for a frame and waiting for the end share one
 * condition variable.
 */
#include "tests/integration/gateway_client.hpp"

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>

namespace tovik::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

struct GatewayClient::Impl {
  asio::io_context io;
  // Keeps the io thread running while reading is paused and nothing else is pending.
  asio::executor_work_guard<asio::io_context::executor_type> keep_running{io.get_executor()};
  websocket::stream<asio::ip::tcp::socket> ws{io};
  beast::flat_buffer buffer;
  // Must be joined before the Impl is destroyed, because destroying a joinable std::thread ends
  // the program; when open() fails it was not started.
  std::thread thread;
  std::promise<void> io_finished;  // set once io.run() has returned

  // Guards the frames, the end state and the ping times. `ended` is written on the io thread
  // alone, so read_next() may test it there without the lock.
  mutable std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::string> frames;
  bool ended = false;
  bool close_frame = false;
  websocket::close_reason close_reason;
  std::vector<std::chrono::steady_clock::time_point> pings;
  bool paused = false;       // on the io thread only
  bool read_pending = false;  // on the io thread only

  struct Outgoing {
    std::string bytes;
    bool binary = false;
    std::promise<void> sent;
  };
  std::deque<std::shared_ptr<Outgoing>> outgoing;

  void start() {
    ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
      std::lock_guard lock(mutex);
      if (kind == websocket::frame_type::ping) pings.push_back(std::chrono::steady_clock::now());
    });
    read_next();
    thread = std::thread([this] {
      io.run();
      io_finished.set_value();
    });
  }

  // Starts the closing handshake (on the io thread). The control callback goes first: with one set,
  // a read that finds the server's Close frame already buffered when it starts defers itself while
  // holding Beast's read lock, and if our Close frame's write completes in that gap, async_close
  // waits for the read lock while the read waits for the write lock that async_close holds, for
  // good. Without the callback the read handles the buffered Close frame at once. Pings that arrive
  // while closing are not answered, so there is nothing left to count.
  void start_close(std::function<void()> done) {
    ws.control_callback();
    ws.async_close(websocket::close_code::normal, [done = std::move(done)](beast::error_code) { done(); });
  }

  void read_next() {
    // Beast allows one read at a time. `read_pending` covers a pause and resume that both happen
    // while a read is outstanding: the resume then starts no second one.
    if (paused || read_pending || ended) return;
    read_pending = true;
    ws.async_read(buffer, [this](beast::error_code error, std::size_t) {
      read_pending = false;
      // Still held when read_next() starts the next read below. Asio does not run a completion
      // handler inside the call that starts the operation, so this handler cannot lock the mutex
      // twice.
      std::lock_guard lock(mutex);
      if (error) {
        ended = true;
        close_frame = error == websocket::error::closed;
        if (close_frame) close_reason = ws.reason();
        changed.notify_all();
        return;
      }
      // Binary messages are dropped. The buffer is emptied for both kinds, since the next read
      // would otherwise append to the old message.
      if (ws.got_text()) frames.push_back(beast::buffers_to_string(buffer.data()));
      buffer.consume(buffer.size());
      changed.notify_all();
      if (!paused) read_next();
    });
  }

  // Runs `change` on the io thread and waits for it (not at all once the thread has finished).
  template <class Change>
  void on_io_thread(Change change) {
    // Shared with the handler, so the promise still exists if the handler runs after the wait
    // below has given up.
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    asio::post(io, [change, done] {
      change();
      done->set_value();
    });
    finished.wait_for(std::chrono::seconds(5));
  }

  void write(std::string bytes, bool binary) {
    auto item = std::make_shared<Outgoing>();
    item->bytes = std::move(bytes);
    item->binary = binary;
    auto sent = item->sent.get_future();
    asio::post(io, [this, item] {
      outgoing.push_back(item);
      // Beast allows one write at a time. A size of 1 means nothing was in flight, so this item
      // starts now; at 2 or more, the completion handler of the item ahead gets to it.
      if (outgoing.size() == 1) write_next();
    });
    sent.wait_for(std::chrono::seconds(5));
  }

  void write_next() {
    auto item = outgoing.front();
    ws.binary(item->binary);
    ws.async_write(asio::buffer(item->bytes), [this, item](beast::error_code, std::size_t) {
      // Set on failure too, so the caller is released without learning the outcome. The item is
      // popped only now, which keeps the size test in write() true while a write is in flight.
      item->sent.set_value();
      outgoing.pop_front();
      if (!outgoing.empty()) write_next();
    });
  }

  std::optional<std::string> pop(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex);
    // The end of the connection wakes the wait early, but frames queued before it are still handed
    // out; nullopt then means none is left.
    changed.wait_for(lock, timeout, [&] { return !frames.empty() || ended; });
    if (frames.empty()) return std::nullopt;
    auto frame = std::move(frames.front());
    frames.pop_front();
    return frame;
  }
};

std::expected<std::unique_ptr<GatewayClient>, GatewayClient::Refused> GatewayClient::open(
    std::uint16_t port, std::optional<std::string> origin, std::optional<int> receive_buffer) {
  auto impl = std::make_unique<Impl>();
  beast::error_code error;
  const asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
  // connect() would open a closed socket itself, but the buffer size has to be set between the two
  // steps, so the socket is opened by hand here.
  if (receive_buffer) {
    impl->ws.next_layer().open(endpoint.protocol(), error);
    if (!error) impl->ws.next_layer().set_option(asio::socket_base::receive_buffer_size(*receive_buffer), error);
    if (error) return std::unexpected(Refused{0});
  }
  impl->ws.next_layer().connect(endpoint, error);
  if (error) return std::unexpected(Refused{0});
  if (origin) {
    impl->ws.set_option(websocket::stream_base::decorator(
        [origin = *origin](websocket::request_type& request) { request.set(beast::http::field::origin, origin); }));
  }
  websocket::response_type response;
  impl->ws.handshake(response, "127.0.0.1:" + std::to_string(port), "/api/v1/ws", error);
  if (error) return std::unexpected(Refused{static_cast<int>(response.result_int())});
  impl->start();
  return std::unique_ptr<GatewayClient>(new GatewayClient(std::move(impl)));
}

std::unique_ptr<GatewayClient> GatewayClient::open_authenticated(std::uint16_t port, std::string_view token,
                                                                 std::optional<int> receive_buffer) {
  auto client = open(port, std::nullopt, receive_buffer);
  // A client is returned without waiting for the server's verdict on the token: a rejected one
  // still gives a client, whose connection then ends.
  if (!client) return nullptr;
  boost::json::object auth{{"type", "auth"}, {"data", {{"token", token}}}};
  (*client)->send_text(boost::json::serialize(auth));
  return std::move(*client);
}

GatewayClient::GatewayClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

GatewayClient::~GatewayClient() {
  // Closing on the io thread ends the pending read, and resetting the guard below lets io.run()
  // return once no work is left. The thread needs both to finish.
  asio::post(impl_->io, [impl = impl_.get()] {
    beast::error_code ignored;
    impl->ws.next_layer().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    impl->ws.next_layer().close(ignored);
  });
  impl_->keep_running.reset();
  // With the socket closed every operation on it ends, and Beast's waiting operations end with
  // them. Should one still wait on another regardless, the test fails here instead of hanging; the
  // stopped context then destroys what is left without running it.
  if (impl_->io_finished.get_future().wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "the gateway client's io thread still had work 20 s after its socket was closed";
    impl_->io.stop();
  }
  impl_->thread.join();
}

void GatewayClient::send_text(std::string text) { impl_->write(std::move(text), false); }

void GatewayClient::send_binary(std::string bytes) { impl_->write(std::move(bytes), true); }

void GatewayClient::send(std::string_view type, const boost::json::value& data) {
  send_text(boost::json::serialize(boost::json::object{{"type", type}, {"data", data}}));
}

void GatewayClient::send_ping() {
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  asio::post(impl_->io, [this, done] {
    // Bypasses the `outgoing` queue, as Beast lets a ping run alongside a write. The wait ends
    // when the Ping is written, not when a Pong comes.
    impl_->ws.async_ping({}, [done](beast::error_code) { done->set_value(); });
  });
  finished.wait_for(std::chrono::seconds(5));
}

void GatewayClient::close() {
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  asio::post(impl_->io, [impl = impl_.get(), done] { impl->start_close([done] { done->set_value(); }); });
  finished.wait_for(std::chrono::seconds(5));
  // The end state is set by the read loop's handler, not by the one of async_close, so it is
  // awaited separately before callers look at it.
  wait_closed();
}

std::optional<boost::json::value> GatewayClient::next(std::chrono::milliseconds timeout) {
  auto text = impl_->pop(timeout);
  if (!text) return std::nullopt;
  return boost::json::parse(*text);
}

std::optional<boost::json::value> GatewayClient::next_of(std::string_view type, std::chrono::milliseconds timeout) {
  // One deadline covers all skipped frames: with a 5 s timeout and an unwanted frame after 2 s,
  // the next wait gets about 3 s.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto frame = next(left);
    if (!frame) return std::nullopt;
    if (frame->at("type").as_string() == type) return frame;
  }
}

std::vector<boost::json::value> GatewayClient::drain(std::chrono::milliseconds quiet) {
  // The quiet time starts anew after each frame, so steady traffic prolongs the call. On an ended
  // connection it returns as soon as the queue is empty.
  std::vector<boost::json::value> frames;
  while (auto frame = next(quiet)) frames.push_back(std::move(*frame));
  return frames;
}

std::vector<boost::json::value> GatewayClient::frames_until_pong() {
  send_text(R"({"type":"ping","data":null})");
  std::vector<boost::json::value> seen;
  while (auto frame = next()) {
    if (frame->at("type").as_string() == "pong") return seen;
    seen.push_back(std::move(*frame));
  }
  ADD_FAILURE() << "no pong";
  return seen;
}

bool GatewayClient::wait_closed(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->ended; });
}

bool GatewayClient::got_close_frame() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->close_frame;
}

std::pair<unsigned, std::string> GatewayClient::close_code_and_reason() const {
  std::lock_guard lock(impl_->mutex);
  return {static_cast<unsigned>(impl_->close_reason.code),
          std::string(impl_->close_reason.reason.data(), impl_->close_reason.reason.size())};
}

int GatewayClient::pings_received() const {
  std::lock_guard lock(impl_->mutex);
  return static_cast<int>(impl_->pings.size());
}

std::vector<std::chrono::steady_clock::time_point> GatewayClient::ping_times() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->pings;
}

void GatewayClient::pause_reading() {
  impl_->on_io_thread([impl = impl_.get()] { impl->paused = true; });
}

void GatewayClient::resume_reading() {
  impl_->on_io_thread([impl = impl_.get()] {
    impl->paused = false;
    // Nothing else restarts the loop after a pause, since the read handler stopped without
    // starting another read.
    impl->read_next();
  });
}

std::vector<std::string> types_of(const std::vector<boost::json::value>& frames) {
  std::vector<std::string> types;
  for (const auto& frame : frames) types.emplace_back(frame.at("type").as_string());
  return types;
}

}  // namespace tovik::test
