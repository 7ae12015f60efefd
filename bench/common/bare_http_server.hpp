#pragma once

// The frame the benchmarks' bare HTTP ceilings share, so that every ceiling differs from the others
// only in its answer: one I/O context run by one thread per core, one coroutine per accepted
// connection on the context itself (a connection's coroutine never runs twice at once, so it needs
// no strand), Nagle off, keep-alive, each request read into a reused buffer.
//
//   asio::awaitable<bool> answer(tcp::socket& socket, const BareRequest& request);  // false: close
//   int main() { return tovik::bench::run_bare_http_server(port, "sink", answer, 30 * 1024 * 1024); }

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <thread>
#include <vector>

namespace tovik::bench {

namespace bare_http {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
inline constexpr auto no_throw = asio::as_tuple(asio::use_awaitable);
}  // namespace bare_http

using BareRequest = boost::beast::http::request<boost::beast::http::string_body>;

// Writes `response` whole; false when the connection is gone.
template <typename Response>
boost::asio::awaitable<bool> write_answer(bare_http::tcp::socket& socket, Response& response) {
  auto [ec, written] = co_await boost::beast::http::async_write(socket, response, bare_http::no_throw);
  co_return !ec;
}

template <typename Answer>
boost::asio::awaitable<void> serve_bare_connection(bare_http::tcp::socket socket, Answer& answer,
                                                   std::uint64_t body_limit) {
  using namespace bare_http;
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(body_limit);
    auto [read_ec, read] = co_await http::async_read(socket, buffer, parser, no_throw);
    if (read_ec) break;
    const BareRequest& request = parser.get();
    if (!co_await answer(socket, request) || !request.keep_alive()) break;
  }
  beast::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
}

template <typename Answer>
boost::asio::awaitable<void> accept_bare_connections(boost::asio::io_context& io,
                                                     bare_http::tcp::acceptor& acceptor, Answer& answer,
                                                     std::uint64_t body_limit) {
  using namespace bare_http;
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(io, no_throw);
    if (ec) continue;
    socket.set_option(tcp::no_delay(true));
    asio::co_spawn(io, serve_bare_connection(std::move(socket), answer, body_limit), asio::detached);
  }
}

// Listens on 127.0.0.1:`port`, says "<name> listening on 127.0.0.1:<port>" and serves until killed.
template <typename Answer>
int run_bare_http_server(unsigned short port, const char* name, Answer answer,
                         std::uint64_t body_limit = 1024 * 1024) {
  using namespace bare_http;
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  asio::io_context io(static_cast<int>(threads));
  tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), port});
  asio::co_spawn(io, accept_bare_connections(io, acceptor, answer, body_limit), asio::detached);
  std::printf("%s listening on 127.0.0.1:%u\n", name, port);
  std::fflush(stdout);
  std::vector<std::thread> pool;
  for (unsigned i = 1; i < threads; ++i) pool.emplace_back([&] { io.run(); });
  io.run();
  for (auto& thread : pool) thread.join();
  return 0;
}

}  // namespace tovik::bench
