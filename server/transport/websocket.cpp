#include "server/transport/websocket.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <thread>
#include <type_traits>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "server/base/clock.hpp"
#include "server/base/crypto.hpp"
#include "server/base/log.hpp"
#include "server/gateway/client_messages.hpp"
#include "server/gateway/connection.hpp"
#include "server/gateway/upgrade.hpp"
#include "server/transport/blocking_pool.hpp"

namespace tovik::transport {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace bhttp = beast::http;
using namespace asio::experimental::awaitable_operators;

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr auto close_timeout = std::chrono::seconds(5);
// A server Ping and a server Close, both without payload.
constexpr std::string_view ping_frame("\x89\x00", 2);
constexpr std::string_view close_frame("\x88\x00", 2);
// Close codes the server sends itself.
constexpr std::uint16_t close_going_away = 1001;    // idle: nothing came within the read timeout
constexpr std::uint16_t close_protocol_error = 1002;
constexpr std::uint16_t close_invalid_payload = 1007;
constexpr std::uint16_t close_try_again_later = 1013;  // the send queue overflowed

// A server Close frame with a code and a reason of at most 123 bytes.
std::string close_frame_with(std::uint16_t code, std::string_view reason) {
  reason = reason.substr(0, 123);
  std::string frame{'\x88', static_cast<char>(2 + reason.size()), static_cast<char>(code >> 8),
                    static_cast<char>(code & 0xFF)};
  frame.append(reason);
  return frame;
}

// Frames up to this size are copied into the batch's own buffer; larger ones are sent from their
// shared bytes. Either way a batch usually goes out in one system call.
constexpr std::size_t copied_frame_limit = 4096;
// A write takes at most this many frames from the queue, and a copy buffer that grew past
// `copied_kept` is given back before the next: with thousands of connections behind a burst, what
// each holds for its write (beside what the kernel holds) stays a few dozen KiB.
constexpr std::size_t frames_per_write = 64;
constexpr std::size_t copied_kept = 64 * 1024;

// Takes the bytes the WebSocket layer writes by itself (the upgrade answer, Pongs, Close frames).
class ControlSink {
 public:
  virtual void queue_control(std::string bytes) = 0;
  virtual bool writes_failed() const = 0;

 protected:
  ~ControlSink() = default;
};

// The socket under a session's WebSocket stream. Reads go to the socket. The WebSocket layer's own
// writes are handed to the session's writer and complete at once: the writer is the only one that
// writes to the socket, so they keep their place among the frames it sends.
class GatherSocket {
 public:
  using executor_type = asio::ip::tcp::socket::executor_type;

  explicit GatherSocket(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}

  void attach(ControlSink& sink) { sink_ = &sink; }
  executor_type get_executor() noexcept { return socket_.get_executor(); }
  asio::ip::tcp::socket& next_layer() noexcept { return socket_; }
  const asio::ip::tcp::socket& next_layer() const noexcept { return socket_; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return socket_.async_read_some(buffers, std::forward<Token>(token));
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(beast::error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& data) {
          beast::error_code error;
          std::size_t size = 0;
          if (sink_->writes_failed()) {
            error = asio::error::broken_pipe;
          } else {
            size = asio::buffer_size(data);
            std::string bytes(size, '\0');
            asio::buffer_copy(asio::buffer(bytes), data);
            sink_->queue_control(std::move(bytes));
          }
          const auto executor = asio::get_associated_executor(handler, socket_.get_executor());
          asio::post(executor, [handler = std::move(handler), error, size]() mutable {
            std::move(handler)(error, size);
          });
        },
        token, buffers);
  }

 private:
  asio::ip::tcp::socket socket_;
  ControlSink* sink_ = nullptr;
};

// After the closing handshake the session closes the socket itself, once its writer has sent the
// last bytes.
template <class Handler>
void async_teardown(beast::role_type, GatherSocket& socket, Handler&& handler) {
  const auto executor = asio::get_associated_executor(handler, socket.get_executor());
  asio::post(executor, [handler = std::forward<Handler>(handler)]() mutable { std::move(handler)(beast::error_code{}); });
}

[[maybe_unused]] void teardown(beast::role_type, GatherSocket&, beast::error_code& error) { error = {}; }

using WsStream = websocket::stream<GatherSocket>;

void configure(WsStream& ws) {
  // Frames are latency-bound; the writer gathers what is queued into one write by itself.
  beast::error_code ignored;
  ws.next_layer().next_layer().set_option(asio::ip::tcp::no_delay(true), ignored);
  // The writer's direct writes must never block its thread; what the socket refuses goes out
  // asynchronously.
  ws.next_layer().next_layer().non_blocking(true, ignored);
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = close_timeout;
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  ws.set_option(timeouts);
  ws.set_option(websocket::permessage_deflate{});
  ws.read_message_max(gateway::max_message_bytes);
  ws.auto_fragment(false);
}

std::string render_close(const websocket::close_reason& reason) {
  if (reason.code == websocket::close_code::none) return "no close frame payload";
  return fmt::format("code {} reason {:?}", static_cast<unsigned>(reason.code), std::string(reason.reason.data(), reason.reason.size()));
}

// One upgraded connection: its stream, timers and state, all used on the connection's I/O thread only
// (apart from `wake`, which any sender may call). Per connection it keeps one reader coroutine, one
// writer coroutine and a deadline timer, and nothing else.
//
// The writer is the only one that writes to the socket. Each pass it takes everything waiting (the
// WebSocket layer's own bytes, then every queued frame, then a Ping when one is due) and sends it
// in one gathered write; it is woken once per batch, not once per frame. A wake-up finding the
// writer idle writes at once, on that thread, as far as the socket takes it without waiting; the
// writer's loop sends the rest. Wake-ups from a delivery pass come in groups (ws::WakeBatch), so a
// pass over many connections costs one hand-over to the I/O threads per group.
class Session final : public std::enable_shared_from_this<Session>,
                      public ws::QueueWaker,
                      public ws::BatchedWaker,
                      public ControlSink {
 public:
  Session(asio::ip::tcp::socket socket, asio::any_io_executor executor, BlockingPool& blocking, BlockingPool& starts,
          BlockingPool& voice, const Timings& timings)
      : ws_(std::move(socket)),
        executor_(std::move(executor)),
        blocking_(&blocking),
        starts_(&starts),
        voice_(&voice),
        timings_(&timings),
        writer_timer_(executor_),
        read_timer_(executor_) {
    ws_.next_layer().attach(*this);
    configure(ws_);
  }

  static asio::awaitable<void> serve(std::shared_ptr<const AppState> state, asio::ip::tcp::socket socket,
                                     bhttp::request<bhttp::string_body> request, BlockingPool& blocking,
                                     BlockingPool& starts, BlockingPool& voice);

  // Under the queue's lock: only hand the wake-up on.
  void wake() override { hand_wake_over(&ws::WakeBatch::defer); }
  void wake_later() override { hand_wake_over(&ws::WakeBatch::defer_later); }
  // On an I/O thread: runs here when this is the connection's, else goes to the connection's.
  void wake_now() override {
    asio::dispatch(executor_, [self = shared_from_this()] { self->on_wake(); });
  }
  void run_nearby(std::move_only_function<void()> job) override {
    asio::post(executor_, std::move(job));
  }
  const void* place() const override { return &asio::query(executor_, asio::execution::context); }

  // The WebSocket layer's own bytes. Its answer to the peer's Close (or to a frame it refused) is
  // held until the read that met it completes, which may put the right code in its place
  // (`answer_peer_close`); a Close the session asked for itself goes at once.
  void queue_control(std::string bytes) override {
    const bool close = upgraded_ && !bytes.empty() && static_cast<unsigned char>(bytes.front()) == 0x88;
    if (close && !closing_ourselves_) {
      if (!close_queued_ && !held_close_) held_close_ = std::move(bytes);
      return;
    }
    queue_own(std::move(bytes));
  }
  void queue_own(std::string bytes) {
    if (close_queued_) return;  // nothing may follow a Close frame, not even a second one
    if (upgraded_ && !bytes.empty() && static_cast<unsigned char>(bytes.front()) == 0x88) close_queued_ = true;
    control_ += bytes;
    writer_timer_.cancel();
  }
  bool writes_failed() const override { return write_failed_; }

 private:
  asio::awaitable<std::optional<gateway::ConnectionContext>> open(std::shared_ptr<const AppState> state,
                                                                  bhttp::request<bhttp::string_body> request);
  bool read_succeeded(beast::error_code error);
  // After a read: sends the WebSocket layer's held answer to the peer's Close, with 1002 for a
  // code past 4999 and 1007 for a reason that is not UTF-8 in place of what it chose.
  void answer_peer_close(beast::error_code error);
  // Sends a Close with `code` and `reason` after what is queued, then ends the connection.
  void close_with(std::uint16_t code, std::string_view reason, std::string end_reason);
  asio::awaitable<void> finish(std::shared_ptr<const AppState> state, const gateway::ConnectionContext& connection);
  asio::awaitable<std::optional<gateway::Identity>> authenticate(const AppState& state);
  asio::awaitable<std::optional<std::string>> read_first_frame();
  asio::awaitable<void> close_when_auth_times_out();
  asio::awaitable<void> close_without_reason();
  asio::awaitable<void> write_loop(std::shared_ptr<Session> self);
  // Arms the watch on write number `watched`; the caller cancels it once the write is done.
  std::shared_ptr<asio::steady_timer> watch_write(std::uint64_t watched);
  // Fills `buffers_` with what the next write sends; true when the queue has ended.
  bool gather();
  // To the delivery pass's batch when there is one, else straight to the connection's I/O thread.
  void hand_wake_over(void (ws::WakeBatch::*defer)(std::shared_ptr<ws::BatchedWaker>));
  void on_wake();
  // Writes what is waiting at once as far as the socket takes it; what is left (or the end of the
  // queue) goes to the writer's loop.
  void write_without_waiting();
  void take_receiver(ws::FrameReceiver receiver);
  void close_socket();
  // Stops the connection after `wait` unless it has ended by then.
  void stop_after(Clock::duration wait, std::string reason);
  void watch_read_deadline();
  asio::awaitable<void> handle_message(const gateway::ConnectionContext& connection,
                                       model::WsClientMessage message);

  void on_control_frame(websocket::frame_type kind);
  void extend_read_deadline();
  // Ends the connection: the first reason given is kept, the socket closed so that every pending
  // operation completes.
  void stop(std::string reason);

  // Database work of the gateway runs on the runtime's blocking pool, off the connection's I/O thread;
  // the connection's start on the pool of starts, voice frames on the voice pool.
  template <class Work>
  auto on_blocking_pool(Work work) {
    return run_blocking(*blocking_, std::move(work));
  }
  template <class Work>
  auto on_start_pool(Work work) {
    return run_blocking(*starts_, std::move(work));
  }

  WsStream ws_;
  asio::any_io_executor executor_;  // the I/O context the connection lives on, run by one thread
  BlockingPool* blocking_;
  BlockingPool* starts_;
  BlockingPool* voice_;
  const Timings* timings_;  // of the shared state, which outlives every session
  asio::steady_timer writer_timer_;  // the ping schedule; cancelled to wake the writer for frames
  asio::steady_timer read_timer_;    // the read deadline; the auth deadline before that
  Clock::time_point read_deadline_ = Clock::time_point::max();
  Clock::time_point next_ping_ = Clock::time_point::max();
  bool authenticating_ = true;
  bool control_frame_before_auth_ = false;
  bool close_sent_ = false;
  bool stopping_ = false;
  bool upgraded_ = false;
  bool writing_ = false;
  bool idle_ = false;  // the writer's loop waits for a wake-up or its next Ping
  bool write_failed_ = false;
  bool client_behind_ = false;  // told to the queue (see watch_write)
  bool close_queued_ = false;  // nothing may follow a Close frame
  bool closing_ourselves_ = false;  // the WebSocket layer writes a Close the session asked for
  std::uint64_t write_number_ = 0;  // the write the stall timer watches
  std::optional<std::string> held_close_;
  std::optional<std::string> end_reason_;
  std::optional<ws::FrameReceiver> receiver_;
  // The writer's: bytes of the WebSocket layer not yet sent, and the batch being written.
  std::string control_;
  std::vector<ws::OutboundFrame> batch_;
  std::string copied_;
  std::vector<asio::const_buffer> buffers_;
  // A pass gathered outside the loop that the loop is still to send; true when the queue has ended.
  std::optional<bool> gathered_;
};

void Session::close_socket() {
  beast::error_code ignored;
  auto& socket = beast::get_lowest_layer(ws_);
  socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

void Session::stop(std::string reason) {
  if (!end_reason_) end_reason_ = std::move(reason);
  if (stopping_) return;
  stopping_ = true;
  if (receiver_) receiver_->disarm();
  writer_timer_.cancel();
  read_timer_.cancel();
  if (writing_ || control_.empty()) {
    close_socket();
    return;
  }
  // The WebSocket layer's last bytes (a Close answer) still go out: reads end now, and the writer
  // closes the socket once it has sent them, or after a while when the peer takes nothing.
  beast::error_code ignored;
  beast::get_lowest_layer(ws_).shutdown(asio::ip::tcp::socket::shutdown_receive, ignored);
  auto timer = std::make_shared<asio::steady_timer>(executor_, close_timeout);
  timer->async_wait(asio::bind_executor(executor_, [self = shared_from_this(), timer](beast::error_code) {
    self->close_socket();
  }));
}

void Session::stop_after(Clock::duration wait, std::string reason) {
  auto timer = std::make_shared<asio::steady_timer>(executor_, wait);
  timer->async_wait(asio::bind_executor(executor_, [self = shared_from_this(), timer, reason = std::move(reason)](
                                                     beast::error_code) mutable { self->stop(std::move(reason)); }));
}

void Session::on_control_frame(websocket::frame_type kind) {
  if (authenticating_) {
    control_frame_before_auth_ = true;
    read_timer_.cancel();
    return;
  }
  if (kind != websocket::frame_type::close) extend_read_deadline();
}

void Session::extend_read_deadline() {
  const bool was_unarmed = read_deadline_ == Clock::time_point::max();
  read_deadline_ = machine_time() + timings_->read_timeout;
  if (was_unarmed) read_timer_.cancel();
}

asio::awaitable<std::optional<std::string>> Session::read_first_frame() {
  beast::flat_buffer buffer;
  auto [error, size] = co_await ws_.async_read(buffer, use_tuple);
  answer_peer_close(error);
  if (error || !ws_.got_text() || control_frame_before_auth_) co_return std::nullopt;
  co_return beast::buffers_to_string(buffer.data());
}

// Sends the Close frame while the first read is still pending, which then completes as well.
asio::awaitable<void> Session::close_when_auth_times_out() {
  read_timer_.expires_after(timings_->first_frame_wait);
  auto [cancelled] = co_await read_timer_.async_wait(use_tuple);
  if (cancelled && !control_frame_before_auth_) co_return;
  co_await close_without_reason();
}

asio::awaitable<void> Session::close_without_reason() {
  if (std::exchange(close_sent_, true)) co_return;
  closing_ourselves_ = true;
  co_await ws_.async_close(websocket::close_code::none, use_tuple);
}

void Session::answer_peer_close(beast::error_code error) {
  if (!held_close_) return;
  std::string answer = std::move(*held_close_);
  held_close_.reset();
  if (error == websocket::error::bad_close_payload) {
    answer = close_frame_with(close_invalid_payload, "Close reason is not UTF-8");
  } else if (error == websocket::error::closed && static_cast<unsigned>(ws_.reason().code) >= 5000) {
    answer = close_frame_with(close_protocol_error, "Invalid close code");
  }
  close_sent_ = true;
  queue_own(std::move(answer));
}

void Session::close_with(std::uint16_t code, std::string_view reason, std::string end_reason) {
  if (!end_reason_) end_reason_ = end_reason;
  close_sent_ = true;
  queue_own(close_frame_with(code, reason));
  next_ping_ = Clock::time_point::max();
  stop_after(close_timeout, std::move(end_reason));
}

asio::awaitable<std::optional<gateway::Identity>> Session::authenticate(const AppState& state) {
  auto first = co_await (read_first_frame() || close_when_auth_times_out());
  authenticating_ = false;
  if (first.index() != 0 || !std::get<0>(first)) co_return std::nullopt;
  std::string text = std::move(*std::get<0>(first));
  co_return co_await on_start_pool([&] { return gateway::authenticate(state, text); });
}

asio::awaitable<void> Session::handle_message(const gateway::ConnectionContext& connection,
                                              model::WsClientMessage message) {
  BlockingPool& pool = gateway::runs_on(message) == gateway::Work::voice ? *voice_ : *blocking_;
  co_await run_blocking(pool, [&] {
    try {
      gateway::handle_client_message(connection, message);
    } catch (const std::exception& failure) {
      log::error("gateway message handler failed for user {}: {}", connection.user_id, failure.what());
    }
  });
}

// Waits for the read deadline; an earlier wake-up (a cancellation, or a deadline that moved on) waits
// again for the current deadline.
void Session::watch_read_deadline() {
  read_timer_.expires_at(read_deadline_);
  read_timer_.async_wait(asio::bind_executor(executor_, [self = shared_from_this()](beast::error_code) {
    if (self->stopping_) return;
    if (machine_time() >= self->read_deadline_) {
      self->close_with(close_going_away, "Idle timeout", "read_timeout_45s");
      return;
    }
    self->watch_read_deadline();
  }));
}

bool Session::gather() {
  batch_.clear();
  buffers_.clear();
  if (copied_.capacity() > copied_kept) {
    std::string().swap(copied_);
  } else {
    copied_.clear();
  }
  const bool sending_frames = receiver_ && !stopping_ && !close_queued_;
  bool ended = false;
  if (sending_frames) ended = receiver_->pop_batch(batch_, frames_per_write, this) == ws::FrameQueue::Pop::ended;
  const auto now = machine_time();
  const bool ping = sending_frames && !ended && now >= next_ping_;
  if (ping) next_ping_ = now + timings_->ping_interval;

  std::size_t copied_size = control_.size() + (ping ? ping_frame.size() : 0);
  for (const auto& frame : batch_) {
    if (frame->wire().size() <= copied_frame_limit) copied_size += frame->wire().size();
  }
  copied_.reserve(copied_size);  // never grows below, so the buffers into it stay valid
  const auto add = [&](std::string_view bytes) {
    if (bytes.size() > copied_frame_limit) {
      buffers_.emplace_back(bytes.data(), bytes.size());
      return;
    }
    const char* end_of_copied = copied_.data() + copied_.size();
    copied_.append(bytes);
    if (!buffers_.empty() && static_cast<const char*>(buffers_.back().data()) + buffers_.back().size() == end_of_copied) {
      buffers_.back() = asio::const_buffer(buffers_.back().data(), buffers_.back().size() + bytes.size());
    } else {
      buffers_.emplace_back(end_of_copied, bytes.size());
    }
  };
  if (!control_.empty()) {
    add(control_);
    control_.clear();
  }
  for (const auto& frame : batch_) add(frame->wire());
  if (ping) add(ping_frame);
  return ended;
}

// Drops the first `written` bytes of `buffers`.
void drop_written(std::vector<asio::const_buffer>& buffers, std::size_t written) {
  auto sent = buffers.begin();
  while (sent != buffers.end() && written >= sent->size()) {
    written -= sent->size();
    ++sent;
  }
  buffers.erase(buffers.begin(), sent);
  if (written > 0) buffers.front() += written;
}

void Session::hand_wake_over(void (ws::WakeBatch::*defer)(std::shared_ptr<ws::BatchedWaker>)) {
  auto self = weak_from_this().lock();
  if (!self) return;
  if (auto* batch = ws::WakeBatch::current()) {
    (batch->*defer)(std::move(self));
    return;
  }
  asio::post(executor_, [self] { self->on_wake(); });
}

void Session::on_wake() {
  if (!idle_ || stopping_ || gathered_) {
    writer_timer_.cancel();
    return;
  }
  write_without_waiting();
}

// Passes repeat until one finds the queue empty, which arms the waker again.
void Session::write_without_waiting() {
  auto& socket = beast::get_lowest_layer(ws_);
  while (true) {
    const bool ended = gather();
    if (buffers_.empty() && !ended) return;
    if (ended) {
      gathered_ = true;
      break;
    }
    beast::error_code error;
    while (!buffers_.empty() && !error) drop_written(buffers_, socket.write_some(buffers_, error));
    if (!buffers_.empty()) {
      if (error != asio::error::would_block && error != asio::error::try_again) {
        write_failed_ = true;
        buffers_.clear();
        batch_.clear();
        stop("write_error:" + error.message());
        return;
      }
      gathered_ = false;
      break;
    }
    batch_.clear();
  }
  writer_timer_.cancel();
}

asio::awaitable<void> Session::write_loop(std::shared_ptr<Session>) {
  auto& socket = beast::get_lowest_layer(ws_);
  while (true) {
    const bool ended = gathered_ ? *std::exchange(gathered_, std::nullopt) : gather();
    if (!buffers_.empty()) {
      // Each piece is watched (watch_write).
      writing_ = true;
      beast::error_code error;
      while (!buffers_.empty() && !error) {
        const auto stall = watch_write(++write_number_);
        auto [written_error, written] = co_await socket.async_write_some(buffers_, use_tuple);
        stall->cancel();
        error = written_error;
        drop_written(buffers_, written);
      }
      writing_ = false;
      if (std::exchange(client_behind_, false) && receiver_) receiver_->client_behind(false);
      batch_.clear();
      if (error) {
        buffers_.clear();
        write_failed_ = true;
        stop("write_error:" + error.message());
        break;
      }
      continue;
    }
    if (stopping_) break;
    if (ended) {
      // The connection's own sender lives as long as the session, so the queue only ends when the
      // server ends the connection (a revoked sign-in, a deleted account).
      // The Close goes out after what was written so far; the client's answer (or its absence)
      // then ends the read loop.
      if (receiver_ && receiver_->overflowed()) {
        // The client did not keep up: it reconnects and reads again what it missed.
        close_with(close_try_again_later, "Send queue full", "send_queue_full");
        continue;
      }
      if (!end_reason_) end_reason_ = "closed_by_server";
      close_sent_ = true;
      queue_own(std::string(close_frame));
      next_ping_ = Clock::time_point::max();
      stop_after(close_timeout, "closed_by_server");
      continue;
    }
    writer_timer_.expires_at(next_ping_);
    idle_ = true;
    co_await writer_timer_.async_wait(use_tuple);
    idle_ = false;
  }
  if (receiver_) receiver_->disarm();
  close_socket();
}

// A client that takes nothing of the write for the reader's patience is behind, which bounds its
// queue more tightly (ws::FrameQueue); one that takes nothing for the write stall is dropped (no
// Close can reach it), while a slow one that keeps reading is not.
std::shared_ptr<asio::steady_timer> Session::watch_write(std::uint64_t watched) {
  const auto patience = std::min(timings_->reader_behind, timings_->write_stall);
  auto timer = std::make_shared<asio::steady_timer>(executor_, patience);
  const auto pending = [this, watched](beast::error_code e) { return !e && writing_ && write_number_ == watched; };
  timer->async_wait(asio::bind_executor(executor_, [self = shared_from_this(), timer, pending, patience](beast::error_code e) {
    if (!pending(e)) return;
    if (!std::exchange(self->client_behind_, true) && self->receiver_) self->receiver_->client_behind(true);
    timer->expires_after(self->timings_->write_stall - patience);
    timer->async_wait(asio::bind_executor(self->executor_, [self, timer, pending](beast::error_code later) {
      if (!pending(later)) return;
      self->write_failed_ = true;
      self->stop("write_stall");
    }));
  }));
  return timer;
}

void Session::take_receiver(ws::FrameReceiver receiver) {
  if (stopping_) return;
  receiver_.emplace(std::move(receiver));
  next_ping_ = machine_time() + timings_->ping_interval;
  writer_timer_.cancel();
}

asio::awaitable<void> run_grace_timer(std::shared_ptr<const AppState> state, std::string user_id,
                                      std::uint64_t generation, BlockingPool& blocking) {
  asio::steady_timer timer(co_await asio::this_coro::executor, state->timings.grace_period);
  co_await timer.async_wait(use_tuple);
  co_await run_blocking(blocking, [&] { gateway::end_grace_period(*state, user_id, generation); });
}

// Accepts the upgrade, authenticates the first frame and starts the connection.
asio::awaitable<std::optional<gateway::ConnectionContext>> Session::open(std::shared_ptr<const AppState> state,
                                                                         bhttp::request<bhttp::string_body> request) {
  ws_.control_callback([this](websocket::frame_type kind, beast::string_view) { on_control_frame(kind); });
  {
    auto [error] = co_await ws_.async_accept(request, use_tuple);
    if (error) co_return std::nullopt;
  }
  upgraded_ = true;
  const auto connection_id = gateway::take_connection_id();
  auto identity = co_await authenticate(*state);
  if (!identity) {
    co_await close_without_reason();
    co_return std::nullopt;
  }
  // The writer drains the queue from the registration on, while the snapshots are still being
  // queued. Asio needs results it can default-construct; the optional carries the connection across.
  const auto hand_over = [self = shared_from_this()](ws::FrameReceiver receiver) {
    asio::post(self->executor_, [self, receiver = std::move(receiver)]() mutable {
      self->take_receiver(std::move(receiver));
    });
  };
  auto started = co_await on_start_pool([&] {
    return std::optional(gateway::start_connection(state, std::move(*identity), connection_id, hand_over));
  });
  co_return std::move(started->context);
}

// Takes the outcome of one read: false once the connection has ended.
bool Session::read_succeeded(beast::error_code error) {
  answer_peer_close(error);
  if (error == websocket::error::closed) {
    stop("client_close:" + render_close(ws_.reason()));
  } else if (error == asio::error::eof) {
    stop("stream_end");
  } else if (error) {
    stop("read_error:" + error.message());
  }
  return !stopping_;
}

// After the read loop: the writer has been stopped; removes the connection and starts the grace
// period of a user who has none left.
asio::awaitable<void> Session::finish(std::shared_ptr<const AppState> state,
                                      const gateway::ConnectionContext& connection) {
  receiver_.reset();
  const std::string reason = end_reason_.value_or("stream_end");
  const auto removed = co_await on_blocking_pool([&] { return gateway::end_connection(connection, reason); });
  if (removed.was_last) {
    asio::co_spawn(executor_,
                   run_grace_timer(state, connection.user_id, removed.disconnect_generation, *blocking_), asio::detached);
  }
}

// The connection task. Besides the writer's, its frame is the only one a connection keeps while it
// waits for frames, so the read loop lives here. The session lives as long as this frame or its writer.
asio::awaitable<void> Session::serve(std::shared_ptr<const AppState> state, asio::ip::tcp::socket socket,
                                     bhttp::request<bhttp::string_body> request, BlockingPool& blocking,
                                     BlockingPool& starts, BlockingPool& voice) {
  const auto self = std::make_shared<Session>(std::move(socket), co_await asio::this_coro::executor, blocking, starts,
                                              voice, state->timings);
  // The writer sends everything from the upgrade answer on. It ends the connection when a send
  // fails; the end of the session ends the writer.
  asio::co_spawn(self->executor_, self->write_loop(self), asio::detached);
  try {
    const auto connection = co_await self->open(state, std::move(request));
    if (!connection) {
      self->stop("not_authenticated");
      co_return;
    }
    self->watch_read_deadline();
    gateway::RateWindow window(state->clock.monotonic(), state->timings.rate_window);
    beast::flat_buffer buffer;
    self->extend_read_deadline();
    while (true) {
      buffer.clear();
      auto [error, size] = co_await self->ws_.async_read(buffer, use_tuple);
      if (!self->read_succeeded(error)) break;
      if (!self->ws_.got_text()) {
        self->extend_read_deadline();
        continue;
      }
      const std::string_view text(static_cast<const char*>(buffer.data().data()), buffer.size());
      if (auto message = gateway::take_text_frame(*connection, window, text)) {
        self->read_deadline_ = Clock::time_point::max();
        co_await self->handle_message(*connection, std::move(*message));
      }
      if (buffer.capacity() > 4096) buffer.shrink_to_fit();
      self->extend_read_deadline();
    }
    co_await self->finish(state, *connection);
  } catch (const std::exception& failure) {
    log::error("gateway connection failed: {}", failure.what());
  }
  self->stop("session_end");
}

// A key must be the Base64 of 16 bytes (RFC 6455, 4.2.1).
bool valid_key(const bhttp::request<bhttp::string_body>& request) {
  const auto key = request[bhttp::field::sec_websocket_key];
  const auto decoded = crypto::base64_decode(std::string_view(key.data(), key.size()));
  return decoded && decoded->size() == 16;
}

asio::awaitable<void> refuse_upgrade(beast::tcp_stream stream, bhttp::status status, unsigned version) {
  bhttp::response<bhttp::empty_body> response{status, version};
  response.keep_alive(false);
  response.prepare_payload();
  co_await bhttp::async_write(stream, response, use_tuple);
  beast::error_code ignored;
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
}

}  // namespace

// Not a coroutine itself: the stream it takes by value goes when it returns, and the connection
// keeps only the coroutine it hands back.
asio::awaitable<void> run_websocket_session(std::shared_ptr<const AppState> state, beast::tcp_stream stream,
                                            bhttp::request<bhttp::string_body> request,
                                            std::optional<std::string> /*peer_ip*/, BlockingPool& blocking,
                                            BlockingPool& starts, BlockingPool& voice) {
  stream.expires_never();
  const auto origin = request.find(bhttp::field::origin);
  if (origin != request.end() && !gateway::origin_allowed(*state, std::string_view(origin->value()))) {
    return refuse_upgrade(std::move(stream), bhttp::status::forbidden, request.version());
  }
  if (!valid_key(request)) return refuse_upgrade(std::move(stream), bhttp::status::bad_request, request.version());
  return Session::serve(std::move(state), stream.release_socket(), std::move(request), blocking, starts, voice);
}

}  // namespace tovik::transport
