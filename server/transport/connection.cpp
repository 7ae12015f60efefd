#include "server/transport/connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <chrono>
#include <optional>
#include <string>

#include "server/transport/websocket.hpp"

namespace tovik::transport {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using asio::awaitable;
using asio::use_awaitable;
constexpr auto no_throw = asio::as_tuple(asio::use_awaitable);

constexpr std::size_t header_limit = 64 * 1024;
constexpr auto header_timeout = std::chrono::seconds(30);  // also the keep-alive idle time
constexpr auto body_timeout = std::chrono::seconds(120);
constexpr auto write_timeout = std::chrono::seconds(120);
constexpr auto drain_timeout = std::chrono::seconds(2);

std::optional<std::string> peer_address(const beast::tcp_stream& stream) {
  beast::error_code ec;
  auto endpoint = stream.socket().remote_endpoint(ec);
  if (ec) return std::nullopt;
  return endpoint.address().to_string();
}

http::Request to_request(const bhttp::request_header<>& header, const std::optional<std::string>& peer) {
  http::Request request;
  request.method = http::parse_method(header.method_string());
  request.target.assign(header.target().data(), header.target().size());
  auto question = request.target.find('?');
  request.path = request.target.substr(0, question);
  if (question != std::string::npos) request.query = request.target.substr(question + 1);
  for (const auto& field : header) request.headers.add(field.name_string(), field.value());
  request.peer_ip = peer;
  return request;
}

bool expects_continue(const bhttp::request_header<>& header) {
  auto expect = header[bhttp::field::expect];
  return beast::iequals(expect, "100-continue");
}

bool is_parse_error(const beast::error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
         ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

awaitable<bool> write_response(beast::tcp_stream& stream, http::Response response, unsigned version,
                               bool keep_alive, bool head) {
  bhttp::response<bhttp::string_body> out;
  out.version(version);
  out.result(response.status);
  for (const auto& field : response.headers.fields()) out.insert(field.name, field.value);
  if (head) {
    out.content_length(response.body.size());
  } else {
    out.body() = std::move(response.body);
    out.prepare_payload();
  }
  out.keep_alive(keep_alive);
  stream.expires_after(write_timeout);
  auto [ec, written] = co_await bhttp::async_write(stream, out, no_throw);
  co_return !ec;
}

// A framework answer for a request that could not be read as HTTP; the connection closes after it.
awaitable<void> write_bare_answer(beast::tcp_stream& stream, unsigned status) {
  http::Response response = http::empty(status);
  http::apply_security_headers(response);
  co_await write_response(stream, std::move(response), 11, false, false);
}

awaitable<void> write_continue(beast::tcp_stream& stream, unsigned version) {
  bhttp::response<bhttp::empty_body> interim{bhttp::status::continue_, version};
  stream.expires_after(write_timeout);
  co_await bhttp::async_write(stream, interim, no_throw);
}

// Half-closes and discards what the client still sends for a moment, so that an answer written
// before an unread body is not lost to a reset.
awaitable<void> close_gracefully(beast::tcp_stream& stream) {
  beast::error_code ec;
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  if (ec) co_return;
  stream.expires_after(drain_timeout);
  char sink[16 * 1024];
  for (;;) {
    auto [read_ec, n] = co_await stream.async_read_some(asio::buffer(sink), no_throw);
    if (read_ec) break;
  }
  stream.socket().close(ec);
}

// Reads the body into the request, up to the route's limit; false when the connection is gone.
awaitable<bool> read_body(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                          bhttp::request_parser<bhttp::string_body>& parser, http::Request& request,
                          std::size_t limit) {
  if (parser.is_done()) co_return true;
  auto declared = parser.content_length();
  if (declared && *declared > limit) {
    request.body_error = http::BodyError::too_large;
    co_return true;
  }
  if (expects_continue(parser.get())) co_await write_continue(stream, parser.get().version());
  parser.body_limit(limit);
  stream.expires_after(body_timeout);
  auto [ec, n] = co_await bhttp::async_read(stream, buffer, parser, no_throw);
  if (!ec) {
    request.body = std::move(parser.get().body());
  } else if (ec == bhttp::error::body_limit) {
    request.body_error = http::BodyError::too_large;
  } else if (is_parse_error(ec)) {
    request.body_error = http::BodyError::unreadable;
    request.body_error_detail = ec.message();
  } else {
    co_return false;  // closed, reset or timed out mid-body: nobody to answer
  }
  co_return true;
}

// Runs `work` on the pool and resumes the caller on its own executor with the result.
template <class Work>
awaitable<std::invoke_result_t<Work&>> run_on(asio::thread_pool& pool, Work work) {
  using Result = std::invoke_result_t<Work&>;
  return asio::async_initiate<decltype(use_awaitable), void(Result)>(
      [&pool](auto handler, Work work) {
        asio::post(pool, [handler = std::move(handler), work = std::move(work)]() mutable {
          Result result = work();
          auto executor = asio::get_associated_executor(handler);
          asio::dispatch(executor, [handler = std::move(handler), result = std::move(result)]() mutable {
            std::move(handler)(std::move(result));
          });
        });
      },
      use_awaitable, std::move(work));
}

}  // namespace

awaitable<void> serve_connection(beast::tcp_stream stream, std::shared_ptr<const http::Service> service,
                                 asio::thread_pool& blocking_pool) {
  const auto peer = peer_address(stream);
  beast::flat_buffer buffer;
  for (;;) {
    bhttp::request_parser<bhttp::empty_body> header_parser;
    header_parser.header_limit(header_limit);
    header_parser.body_limit(boost::none);  // the route's limit applies once it is known
    stream.expires_after(header_timeout);
    auto [header_ec, header_bytes] = co_await bhttp::async_read_header(stream, buffer, header_parser, no_throw);
    if (header_ec) {
      if (header_ec == bhttp::error::header_limit) {
        co_await write_bare_answer(stream, 431);
      } else if (is_parse_error(header_ec)) {
        co_await write_bare_answer(stream, 400);
      }
      break;
    }

    bhttp::request_parser<bhttp::string_body> parser{std::move(header_parser)};
    http::Request request = to_request(parser.get(), peer);
    const unsigned version = parser.get().version();
    const http::RouteMatch match = service->route(request.method, request.path);
    if (!co_await read_body(stream, buffer, parser, request, http::Service::body_limit(match))) break;
    const bool keep_alive = parser.get().keep_alive() && request.body_error == http::BodyError::none;

    if (match.route && match.route->websocket && beast::websocket::is_upgrade(parser.get()) &&
        request.body_error == http::BodyError::none) {
      auto refused = service->answer_early(request, match);
      if (!refused) {
        co_await run_websocket_session(service->state(), std::move(stream), parser.release(), peer);
        co_return;
      }
      co_await write_response(stream, std::move(*refused), version, false, false);
      break;
    }

    http::Response response;
    if (auto early = service->answer_early(request, match)) {
      response = std::move(*early);
    } else {
      response = co_await run_on(blocking_pool, [&] { return service->run_handler(request, match); });
    }
    const bool head = request.method == http::Method::head;
    if (!co_await write_response(stream, std::move(response), version, keep_alive, head)) co_return;
    if (!keep_alive) break;
  }
  co_await close_gracefully(stream);
}

}  // namespace tovik::transport
