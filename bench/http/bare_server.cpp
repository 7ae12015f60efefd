// The ceiling for the HTTP benchmarks: a minimal Beast server answering every request with a fixed
// "hello" and nothing else. One I/O context run by one thread per core, one coroutine per
// connection on the context itself (a connection's coroutine never runs twice at once, so it needs
// no strand), keep-alive, the request read into a reused buffer and the answer written in one piece.
#include "bench/common/bare_http_server.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

asio::awaitable<bool> answer(tcp::socket& socket, const tovik::bench::BareRequest& request) {
  http::response<http::string_body> response{http::status::ok, request.version()};
  response.set(http::field::content_type, "text/plain");
  response.body() = "hello";
  response.keep_alive(request.keep_alive());
  response.prepare_payload();
  co_return co_await tovik::bench::write_answer(socket, response);
}

int main(int argc, char** argv) {
  const unsigned short port = argc > 1 ? static_cast<unsigned short>(std::atoi(argv[1])) : 3100;
  return tovik::bench::run_bare_http_server(port, "bare server", answer);
}
