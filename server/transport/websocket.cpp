#include "server/transport/websocket.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <thread>
#include <type_traits>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "server/ws/handler.hpp"

namespace tovik::transport {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace bhttp = beast::http;
namespace gateway = ws::handler;
using namespace asio::experimental::awaitable_operators;

namespace {

using Clock = std::chrono::steady_clock;
using Strand = asio::strand<asio::any_io_executor>;
using WsStream = websocket::stream<asio::ip::tcp::socket>;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr auto close_timeout = std::chrono::seconds(5);

// Database work of the gateway runs here, off the connections' strands.
asio::thread_pool& blocking_pool() {
  static asio::thread_pool pool(std::max(4u, std::thread::hardware_concurrency()));
  return pool;
}

// Runs `work` on the blocking pool and resumes the caller on its own executor.
template <class Work>
asio::awaitable<std::invoke_result_t<Work&>> on_blocking_pool(Work work) {
  using Result = std::invoke_result_t<Work&>;
  co_return co_await asio::co_spawn(
      blocking_pool(), [&work]() -> asio::awaitable<Result> { co_return work(); }, asio::use_awaitable);
}

void configure(WsStream& ws) {
  // Frames are small and latency-bound: send each at once instead of waiting to coalesce.
  beast::error_code ignored;
  ws.next_layer().set_option(asio::ip::tcp::no_delay(true), ignored);
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = close_timeout;
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  ws.set_option(timeouts);
  ws.set_option(websocket::permessage_deflate{});
  ws.read_message_max(gateway::max_message_bytes);
  ws.auto_fragment(false);
  ws.write_buffer_bytes(256);
}

std::string render_close(const websocket::close_reason& reason) {
  if (reason.code == websocket::close_code::none) return "no close frame payload";
  return fmt::format("code {} reason {:?}", static_cast<unsigned>(reason.code), std::string(reason.reason.data(), reason.reason.size()));
}

asio::awaitable<void> refuse_origin(beast::tcp_stream& stream, unsigned version) {
  bhttp::response<bhttp::empty_body> response{bhttp::status::forbidden, version};
  response.keep_alive(false);
  response.prepare_payload();
  co_await bhttp::async_write(stream, response, use_tuple);
  beast::error_code ignored;
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
}

// One upgraded connection: its stream, timers and state, all used on the connection's strand only
// (apart from `wake`, which any sender may call).
class Session final : public std::enable_shared_from_this<Session>, public ws::QueueWaker {
 public:
  Session(asio::ip::tcp::socket socket, Strand strand)
      : ws_(std::move(socket)), strand_(std::move(strand)), writer_timer_(strand_), read_timer_(strand_) {
    configure(ws_);
  }

  asio::awaitable<void> run(std::shared_ptr<const AppState> state,
                            bhttp::request<bhttp::string_body> request);

  void wake() override {
    if (auto self = weak_from_this().lock()) {
      asio::post(strand_, [self] { self->writer_timer_.cancel(); });
    }
  }

 private:
  asio::awaitable<std::optional<gateway::Identity>> authenticate(const AppState& state);
  asio::awaitable<std::optional<std::string>> read_first_frame();
  asio::awaitable<void> close_when_auth_times_out();
  asio::awaitable<void> close_without_reason();
  asio::awaitable<void> read_loop(const gateway::ConnectionContext& connection);
  asio::awaitable<void> write_loop();
  asio::awaitable<void> watch_read_deadline();
  asio::awaitable<void> handle_message(const gateway::ConnectionContext& connection,
                                       model::WsClientMessage message);

  void on_control_frame(websocket::frame_type kind);
  void extend_read_deadline();
  // Ends the connection: the first reason given is kept, the socket closed so that every pending
  // operation completes.
  void stop(std::string reason);

  WsStream ws_;
  Strand strand_;
  asio::steady_timer writer_timer_;  // the ping schedule; cancelled to wake the writer for frames
  asio::steady_timer read_timer_;    // the read deadline; the auth deadline before that
  Clock::time_point read_deadline_ = Clock::time_point::max();
  bool authenticating_ = true;
  bool control_frame_before_auth_ = false;
  bool close_sent_ = false;
  bool stopping_ = false;
  std::optional<std::string> end_reason_;
  std::optional<ws::FrameReceiver> receiver_;
};

void Session::stop(std::string reason) {
  if (!end_reason_) end_reason_ = std::move(reason);
  if (stopping_) return;
  stopping_ = true;
  if (receiver_) receiver_->disarm();
  writer_timer_.cancel();
  read_timer_.cancel();
  beast::error_code ignored;
  beast::get_lowest_layer(ws_).shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  beast::get_lowest_layer(ws_).close(ignored);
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
  read_deadline_ = Clock::now() + gateway::read_timeout;
  if (was_unarmed) read_timer_.cancel();
}

asio::awaitable<std::optional<std::string>> Session::read_first_frame() {
  beast::flat_buffer buffer;
  auto [error, size] = co_await ws_.async_read(buffer, use_tuple);
  if (error || !ws_.got_text() || control_frame_before_auth_) co_return std::nullopt;
  co_return beast::buffers_to_string(buffer.data());
}

// Sends the Close frame while the first read is still pending, which then completes as well.
asio::awaitable<void> Session::close_when_auth_times_out() {
  read_timer_.expires_after(gateway::auth_timeout);
  auto [cancelled] = co_await read_timer_.async_wait(use_tuple);
  if (cancelled && !control_frame_before_auth_) co_return;
  co_await close_without_reason();
}

asio::awaitable<void> Session::close_without_reason() {
  if (std::exchange(close_sent_, true)) co_return;
  co_await ws_.async_close(websocket::close_code::none, use_tuple);
}

asio::awaitable<std::optional<gateway::Identity>> Session::authenticate(const AppState& state) {
  auto first = co_await (read_first_frame() || close_when_auth_times_out());
  authenticating_ = false;
  if (first.index() != 0 || !std::get<0>(first)) co_return std::nullopt;
  std::string text = std::move(*std::get<0>(first));
  co_return co_await on_blocking_pool([&] { return gateway::authenticate(state, text); });
}

asio::awaitable<void> Session::handle_message(const gateway::ConnectionContext& connection,
                                              model::WsClientMessage message) {
  co_await on_blocking_pool([&] {
    try {
      gateway::handle_client_message(connection, message);
    } catch (const std::exception& failure) {
      std::fputs(fmt::format("gateway message handler failed for user {}: {}\n", connection.user_id,
                             failure.what()).c_str(), stderr);
    }
  });
}

asio::awaitable<void> Session::read_loop(const gateway::ConnectionContext& connection) {
  gateway::RateWindow window(Clock::now());
  beast::flat_buffer buffer;
  extend_read_deadline();
  while (!stopping_) {
    buffer.clear();
    auto [error, size] = co_await ws_.async_read(buffer, use_tuple);
    if (error == websocket::error::closed) {
      stop("client_close:" + render_close(ws_.reason()));
    } else if (error == asio::error::eof) {
      stop("stream_end");
    } else if (error) {
      stop("read_error:" + error.message());
    }
    if (stopping_) break;
    if (!ws_.got_text()) {
      extend_read_deadline();
      continue;
    }
    const std::string_view text(static_cast<const char*>(buffer.data().data()), buffer.size());
    if (auto message = gateway::take_text_frame(connection, window, text)) {
      read_deadline_ = Clock::time_point::max();
      co_await handle_message(connection, std::move(*message));
    }
    if (buffer.capacity() > 4096) buffer.shrink_to_fit();
    extend_read_deadline();
  }
}

asio::awaitable<void> Session::watch_read_deadline() {
  while (!stopping_) {
    read_timer_.expires_at(read_deadline_);
    co_await read_timer_.async_wait(use_tuple);
    if (stopping_) break;
    if (Clock::now() >= read_deadline_) stop("read_timeout_45s");
  }
}

asio::awaitable<void> Session::write_loop() {
  auto next_ping = Clock::now() + gateway::ping_interval;
  bool queue_ended = false;
  while (!stopping_) {
    ws::OutboundFrame frame;
    const auto taken = queue_ended ? ws::FrameQueue::Pop::ended : receiver_->pop(frame, this);
    if (taken == ws::FrameQueue::Pop::frame) {
      ws_.text(true);
      auto [error, size] = co_await ws_.async_write(asio::buffer(*frame), use_tuple);
      if (error) {
        stop("write_error:" + error.message());
        break;
      }
      if (Clock::now() < next_ping) continue;
    } else {
      queue_ended = taken == ws::FrameQueue::Pop::ended;
      writer_timer_.expires_at(queue_ended ? Clock::time_point::max() : next_ping);
      auto [woken] = co_await writer_timer_.async_wait(use_tuple);
      if (stopping_) break;
      if (woken) continue;
      receiver_->disarm();
    }
    auto [error] = co_await ws_.async_ping({}, use_tuple);
    if (error) {
      stop("write_error:" + error.message());
      break;
    }
    next_ping = Clock::now() + gateway::ping_interval;
  }
}

asio::awaitable<void> run_grace_timer(std::shared_ptr<const AppState> state, std::string user_id,
                                      std::uint64_t generation) {
  asio::steady_timer timer(co_await asio::this_coro::executor, gateway::grace_period);
  co_await timer.async_wait(use_tuple);
  co_await on_blocking_pool([&] { gateway::run_grace_cleanup(*state, user_id, generation); });
}

asio::awaitable<void> Session::run(std::shared_ptr<const AppState> state,
                                   bhttp::request<bhttp::string_body> request) {
  ws_.control_callback([this](websocket::frame_type kind, beast::string_view) { on_control_frame(kind); });
  {
    auto [error] = co_await ws_.async_accept(request, use_tuple);
    if (error) co_return;
    request = {};
  }
  const auto connection_id = gateway::take_connection_id();
  auto identity = co_await authenticate(*state);
  if (!identity) {
    co_await close_without_reason();
    co_return;
  }

  // Asio needs results it can default-construct; the optional carries the connection across.
  auto started = co_await on_blocking_pool([&] {
    return std::optional(gateway::start_connection(state, std::move(*identity), connection_id));
  });
  const gateway::ConnectionContext connection = std::move(started->context);
  receiver_.emplace(std::move(started->receiver));

  co_await (read_loop(connection) || write_loop() || watch_read_deadline());
  receiver_.reset();

  const std::string reason = end_reason_.value_or("stream_end");
  const auto removed = co_await on_blocking_pool([&] { return gateway::end_connection(connection, reason); });
  if (removed.was_last) {
    asio::co_spawn(strand_.get_inner_executor(),
                   run_grace_timer(state, connection.user_id, removed.disconnect_generation), asio::detached);
  }
}

}  // namespace

asio::awaitable<void> run_websocket_session(std::shared_ptr<const AppState> state, beast::tcp_stream stream,
                                            bhttp::request<bhttp::string_body> request,
                                            std::optional<std::string> /*peer_ip*/) {
  stream.expires_never();
  const auto origin = request.find(bhttp::field::origin);
  if (origin != request.end() && !gateway::origin_allowed(*state, std::string_view(origin->value()))) {
    co_await refuse_origin(stream, request.version());
    co_return;
  }
  Strand strand = asio::make_strand(stream.get_executor());
  auto session = std::make_shared<Session>(stream.release_socket(), strand);
  try {
    co_await asio::co_spawn(strand, session->run(std::move(state), std::move(request)), asio::use_awaitable);
  } catch (const std::exception& failure) {
    std::fputs(fmt::format("gateway connection failed: {}\n", failure.what()).c_str(), stderr);
  }
}

}  // namespace tovik::transport
