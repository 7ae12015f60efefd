// The ceiling for the file benchmarks: a minimal Beast server that takes any POST body (up to
// 30 MiB) into memory, writes it to a file of its own in the folder it was given and answers 201,
// and serves GET /<name> from that folder with Beast's file body (streamed, never whole in memory).
// One I/O context run by one thread per core, one coroutine per connection, keep-alive.
//
//   bench_files_sink_server <port> <folder>
#include "bench/common/bare_http_server.hpp"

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

std::string folder;
std::atomic<unsigned long> stored{0};

asio::awaitable<bool> answer_upload(tcp::socket& socket, const tovik::bench::BareRequest& request) {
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
  co_return co_await tovik::bench::write_answer(socket, response);
}

asio::awaitable<bool> answer_download(tcp::socket& socket, const tovik::bench::BareRequest& request) {
  http::response<http::file_body> response{http::status::ok, request.version()};
  beast::error_code ec;
  response.body().open((folder + std::string(request.target())).c_str(), beast::file_mode::scan, ec);
  if (ec) {
    http::response<http::empty_body> missing{http::status::not_found, request.version()};
    missing.keep_alive(request.keep_alive());
    missing.prepare_payload();
    co_return co_await tovik::bench::write_answer(socket, missing);
  }
  response.set(http::field::content_type, "application/octet-stream");
  response.keep_alive(request.keep_alive());
  response.prepare_payload();
  co_return co_await tovik::bench::write_answer(socket, response);
}

asio::awaitable<bool> answer(tcp::socket& socket, const tovik::bench::BareRequest& request) {
  return request.method() == http::verb::post ? answer_upload(socket, request) : answer_download(socket, request);
}

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <port> <folder>\n", argv[0]);
    return 2;
  }
  folder = argv[2];
  return tovik::bench::run_bare_http_server(static_cast<unsigned short>(std::atoi(argv[1])), "sink", answer,
                                            30 * 1024 * 1024);
}
