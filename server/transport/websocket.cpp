#include "server/transport/websocket.hpp"

#include <chrono>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "server/ws/handler.hpp"

namespace tovik::transport {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace bhttp = beast::http;

namespace {

constexpr std::size_t max_frame_bytes = 65536;
constexpr auto close_timeout = std::chrono::seconds(5);

using WsStream = websocket::stream<beast::tcp_stream>;

void configure(WsStream& ws) {
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = close_timeout;
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  ws.set_option(timeouts);
  ws.set_option(websocket::permessage_deflate{});
  ws.read_message_max(max_frame_bytes);
  ws.auto_fragment(false);
}

asio::awaitable<void> refuse_origin(beast::tcp_stream& stream, unsigned version, bool keep_alive) {
  bhttp::response<bhttp::empty_body> response{bhttp::status::forbidden, version};
  response.keep_alive(keep_alive);
  response.prepare_payload();
  co_await bhttp::async_write(stream, response, asio::as_tuple(asio::use_awaitable));
}

}  // namespace

asio::awaitable<void> run_websocket_session(std::shared_ptr<const AppState> state,
                                            beast::tcp_stream stream,
                                            bhttp::request<bhttp::string_body> request,
                                            std::optional<std::string> /*peer_ip*/) {
  stream.expires_never();
  const auto origin = request.find(bhttp::field::origin);
  if (origin != request.end() &&
      !ws::handler::origin_allowed(*state, std::string_view(origin->value()))) {
    co_await refuse_origin(stream, request.version(), false);
    co_return;
  }
  WsStream ws(std::move(stream));
  configure(ws);
  auto [accept_error] = co_await ws.async_accept(request, asio::as_tuple(asio::use_awaitable));
  if (accept_error) co_return;
  co_await ws.async_close(websocket::close_code::none, asio::as_tuple(asio::use_awaitable));
}

}  // namespace tovik::transport
