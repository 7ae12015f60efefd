// The ceiling for the file benchmarks: a minimal Beast server that takes any POST body (up to
// 30 MiB) into memory, writes it to a file of its own in the folder it was given and answers 201,
// and serves GET /<name> from that folder with Beast's file body (streamed, never whole in memory).
// One I/O context run by one thread per core, one coroutine per connection, keep-alive.
//
//   bench_files_sink_server <port> <folder>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
constexpr auto no_throw = asio::as_tuple(asio::use_awaitable);

std::string folder;
std::atomic<unsigned long> stored{0};

asio::awaitable<bool> answer_upload(tcp::socket& socket, const http::request<http::string_body>& request) {
  const std::string name = folder + "/upload-" + std::to_string(++stored);
  {
    std::ofstream out(name, std::ios::binary | std::ios::trunc);
    out.write(request.body().data(), static_cast<std::streamsize>(request.body().size()));
  }
  http::response<http::string_body> response{http::status::created, request.version()};
  response.set(http::field::content_type, "application/json");
  response.body() = R"({"stored":true})";
  response.keep_alive(request.keep_alive());
  response.prepare_payload();
  auto [ec, written] = co_await http::async_write(socket, response, no_throw);
  co_return !ec;
}

asio::awaitable<bool> answer_download(tcp::socket& socket, const http::request<http::string_body>& request) {
  http::response<http::file_body> response{http::status::ok, request.version()};
  beast::error_code ec;
  response.body().open((folder + std::string(request.target())).c_str(), beast::file_mode::scan, ec);
  if (ec) {
    http::response<http::empty_body> missing{http::status::not_found, request.version()};
    missing.keep_alive(request.keep_alive());
    missing.prepare_payload();
    auto [write_ec, written] = co_await http::async_write(socket, missing, no_throw);
    co_return !write_ec;
  }
  response.set(http::field::content_type, "application/octet-stream");
  response.keep_alive(request.keep_alive());
  response.prepare_payload();
  auto [write_ec, written] = co_await http::async_write(socket, response, no_throw);
  co_return !write_ec;
}

asio::awaitable<void> serve(tcp::socket socket) {
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(30 * 1024 * 1024);
    auto [read_ec, read] = co_await http::async_read(socket, buffer, parser, no_throw);
    if (read_ec) break;
    const auto& request = parser.get();
    const bool ok = request.method() == http::verb::post ? co_await answer_upload(socket, request)
                                                          : co_await answer_download(socket, request);
    if (!ok || !request.keep_alive()) break;
  }
  beast::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> accept(asio::io_context& io, tcp::acceptor& acceptor) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(io, no_throw);
    if (ec) continue;
    socket.set_option(tcp::no_delay(true));
    asio::co_spawn(io, serve(std::move(socket)), asio::detached);
  }
}

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <port> <folder>\n", argv[0]);
    return 2;
  }
  const auto port = static_cast<unsigned short>(std::atoi(argv[1]));
  folder = argv[2];
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  asio::io_context io(static_cast<int>(threads));
  tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), port});
  asio::co_spawn(io, accept(io, acceptor), asio::detached);
  std::printf("sink listening on 127.0.0.1:%u\n", port);
  std::fflush(stdout);
  std::vector<std::thread> pool;
  for (unsigned i = 1; i < threads; ++i) pool.emplace_back([&] { io.run(); });
  io.run();
}
