#include "server/transport/connection.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "server/base/clock.hpp"
#include "server/base/log.hpp"
#include "server/http/rate_limit.hpp"
#include "server/transport/framing.hpp"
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
constexpr std::size_t request_line_limit = 8 * 1024;  // longer: 414
constexpr std::size_t first_read_size = 2048;
constexpr auto first_byte_timeout = std::chrono::seconds(10);  // a new connection's first byte
constexpr auto header_timeout = std::chrono::seconds(30);  // also the keep-alive idle time
// Answers go out in pieces of this size, each of which must be written within the write-stall
// time (Timings::write_stall): a client that reads nothing that long is dropped.
constexpr std::size_t write_piece_bytes = 64 * 1024;
using Stall = std::chrono::milliseconds;
constexpr auto drain_timeout = std::chrono::seconds(2);
constexpr auto body_room_poll = std::chrono::milliseconds(20);

std::optional<std::string> peer_address(const beast::tcp_stream& stream) {
  beast::error_code ec;
  auto endpoint = stream.socket().remote_endpoint(ec);
  if (ec) return std::nullopt;
  return endpoint.address().to_string();
}

http::Request to_request(const bhttp::request_header<>& header, const std::optional<std::string>& peer) {
  http::Request request;
  request.method = http::parse_method(header.method_string());
  request.target = origin_form(std::string_view(header.target().data(), header.target().size()));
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

bool carries_body(unsigned status) { return !((status >= 100 && status < 200) || status == 204 || status == 304); }

// The response as it goes on the wire: its head, and its body unless a source gives that. A HEAD
// answer keeps the GET answer's content-length and drops the body.
std::string serialize(http::Response& response, unsigned version, bool keep_alive, bool head) {
  const auto status = response.status;
  const bool bodiless_status = !carries_body(status);
  const auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  const bool streamed = response.source != nullptr;
  const std::uint64_t length = streamed ? response.source->size() : response.body.size();
  std::string wire;
  wire.reserve(256 + (head || streamed ? 0 : response.body.size()));
  wire.append(version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ");
  wire.append(std::to_string(status)).append(" ").append(reason.data(), reason.size()).append("\r\n");
  for (const auto& field : response.headers.fields()) {
    if (field.name == "content-length" || field.name == "connection" || field.name == "transfer-encoding") continue;
    wire.append(field.name).append(": ").append(field.value).append("\r\n");
  }
  if (!bodiless_status) wire.append("content-length: ").append(std::to_string(length)).append("\r\n");
  if (!keep_alive && version != 10) wire.append("connection: close\r\n");
  if (keep_alive && version == 10) wire.append("connection: keep-alive\r\n");
  wire.append("\r\n");
  if (!head && !bodiless_status && !streamed) wire.append(response.body);
  return wire;
}

// Writes all of `wire` a piece at a time; false when the connection failed or a piece could not be
// written within `stall`.
awaitable<bool> write_wire(beast::tcp_stream& stream, std::string_view wire, Stall stall) {
  while (!wire.empty()) {
    const std::string_view piece = wire.substr(0, write_piece_bytes);
    stream.expires_after(stall);
    auto [ec, written] = co_await asio::async_write(stream, asio::buffer(piece.data(), piece.size()), no_throw);
    if (ec) co_return false;
    wire.remove_prefix(written);
  }
  co_return true;
}

awaitable<bool> write_response(beast::tcp_stream& stream, http::Response response, unsigned version,
                               bool keep_alive, bool head, Stall stall) {
  co_return co_await write_wire(stream, serialize(response, version, keep_alive, head), stall);
}

// Sends a body source after its head, one piece held at a time; reads that wait on the network run
// on `pool`. False when the connection failed or stalled, or the source failed, which cuts the
// answer short of its promised length and so ends the connection (logged).
awaitable<bool> write_source(beast::tcp_stream& stream, ByteSource& source, BlockingPool& pool, Stall stall) {
  std::vector<char> piece(write_piece_bytes);
  const std::uint64_t size = source.size();
  std::uint64_t sent = 0;
  while (sent < size) {
    std::expected<std::size_t, std::string> got;
    if (source.reads_wait()) {
      got = co_await run_blocking(pool, [&] { return source.read(piece); });
    } else {
      got = source.read(piece);
    }
    if (!got || *got == 0) {
      log::error("response body failed after {} of {} bytes: {}", sent, size, got ? "the source ended early" : got.error());
      co_return false;
    }
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(*got, size - sent));
    if (!co_await write_wire(stream, std::string_view(piece.data(), n), stall)) co_return false;
    sent += n;
  }
  co_return true;
}

// What the blocking pool hands back: the serialised answer, how much of it already went out, and
// the body source to drain after it.
struct Answer {
  std::string wire;
  std::size_t sent = 0;
  bool failed = false;
  std::shared_ptr<ByteSource> source{};
};

// Sends as much as the socket takes now without waiting, from the thread that made the answer, so
// the client does not wait for the hand-back to the connection's executor. Touches nothing but the
// descriptor, which stays open while the connection awaits the answer.
void send_now(int fd, Answer& answer) {
  while (answer.sent < answer.wire.size()) {
    auto n = ::send(fd, answer.wire.data() + answer.sent, answer.wire.size() - answer.sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      answer.sent += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      answer.failed = n < 0 && errno != EAGAIN && errno != EWOULDBLOCK;
      return;
    }
  }
}

// A framework answer for a request that could not be read as HTTP; the connection closes after it.
awaitable<void> write_bare_answer(beast::tcp_stream& stream, unsigned status, Stall stall) {
  http::Response response = http::empty(status);
  http::apply_security_headers(response);
  co_await write_response(stream, std::move(response), 11, false, false, stall);
}

awaitable<void> write_continue(beast::tcp_stream& stream, unsigned version, Stall stall) {
  bhttp::response<bhttp::empty_body> interim{bhttp::status::continue_, version};
  stream.expires_after(stall);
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

// The whole body is in memory already (or there is none), so reading it waits for nobody.
bool body_at_hand(const bhttp::request_parser<bhttp::string_body>& parser, const beast::flat_buffer& buffer) {
  if (parser.is_done()) return true;
  auto declared = parser.content_length();
  return declared && buffer.size() >= *declared;
}

// A share of the process's body budget for this request's body: its declared length, or the
// route's limit when it is chunked. Waits up to `wait` for room; nothing when none came.
awaitable<std::optional<BodyBudget::Share>> take_body_share(const bhttp::request_parser<bhttp::string_body>& parser,
                                                            std::size_t limit, BodyBudget& bodies,
                                                            std::chrono::milliseconds wait) {
  auto declared = parser.content_length();
  const std::size_t bytes = declared ? std::min<std::uint64_t>(*declared, limit) : limit;
  const auto give_up = machine_time() + wait;
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (;;) {
    if (auto share = bodies.try_take(bytes)) co_return share;
    if (machine_time() >= give_up) co_return std::nullopt;
    pause.expires_after(body_room_poll);
    co_await pause.async_wait(no_throw);
  }
}

enum class RequestStart : std::uint8_t { ready, gone, line_too_long, unsupported_version };

// "HTTP/<digit>.<digit>" of another major version than 1 ends the line: the parser would only call it
// unreadable.
bool names_other_major_version(std::string_view line) {
  if (line.size() < 8) return false;
  const std::string_view version = line.substr(line.size() - 8);
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  return version.starts_with("HTTP/") && digit(version[5]) && version[6] == '.' && digit(version[7]) &&
         version[5] != '1';
}

// Waits until the next request's whole request line is buffered (the first byte within `timeout`,
// the rest within the header time); gone when the client went away or sent nothing in time, too
// long when the line passes `request_line_limit`, unsupported for an HTTP major version but 1.
awaitable<RequestStart> await_request_line(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                           std::chrono::seconds timeout) {
  for (bool first = true;; first = false) {
    const std::string_view held(static_cast<const char*>(buffer.data().data()), buffer.size());
    const auto line_end = held.find("\r\n");
    if (line_end != std::string_view::npos) {
      if (line_end > request_line_limit) co_return RequestStart::line_too_long;
      co_return names_other_major_version(held.substr(0, line_end)) ? RequestStart::unsupported_version
                                                                    : RequestStart::ready;
    }
    if (held.size() > request_line_limit) co_return RequestStart::line_too_long;
    stream.expires_after(first && held.empty() ? std::chrono::seconds(timeout) : header_timeout);
    auto [ec, n] = co_await stream.async_read_some(buffer.prepare(first_read_size), no_throw);
    buffer.commit(n);
    if (ec) co_return RequestStart::gone;
  }
}

enum class BodyRead : std::uint8_t { read, gone, idle };

// Reads the body into the request, up to the route's limit; each read may wait at most `idle` for
// its first byte, so a slow upload that keeps coming is never cut off, and one that stops is idle.
// A body declared longer than the limit is not read at all. Gone when the connection is.
awaitable<BodyRead> read_body(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                              bhttp::request_parser<bhttp::string_body>& parser, http::Request& request,
                              std::size_t limit, Stall stall, std::chrono::milliseconds idle) {
  if (parser.is_done()) co_return BodyRead::read;
  auto declared = parser.content_length();
  if (declared && *declared > limit) {
    request.body_error = http::BodyError::declared_too_large;
    co_return BodyRead::read;
  }
  if (expects_continue(parser.get())) co_await write_continue(stream, parser.get().version(), stall);
  parser.body_limit(limit);
  // The stream's own expiry would close the socket, leaving nobody to tell: a timer of its own
  // cancels the read instead, while it is still armed for that read (the connection's context runs
  // on one thread, so a late tick finds it disarmed).
  struct IdleWatch {
    bool armed = false;
    bool fired = false;
  };
  const auto watch = std::make_shared<IdleWatch>();
  asio::steady_timer timer(stream.get_executor());
  auto& socket = stream.socket();
  stream.expires_never();
  beast::error_code ec;
  while (!ec && !parser.is_done()) {
    watch->armed = true;
    timer.expires_after(idle);
    timer.async_wait([watch, &socket](beast::error_code waited) {
      if (waited || !watch->armed) return;
      watch->fired = true;
      beast::error_code ignored;
      socket.cancel(ignored);
    });
    auto [read_ec, n] = co_await bhttp::async_read_some(stream, buffer, parser, no_throw);
    watch->armed = false;
    timer.cancel();
    ec = read_ec;
  }
  if (watch->fired && ec == asio::error::operation_aborted) co_return BodyRead::idle;
  if (!ec) {
    request.body = std::move(parser.get().body());
  } else if (ec == bhttp::error::body_limit) {
    request.body_error = http::BodyError::too_large;
  } else if (is_parse_error(ec)) {
    request.body_error = http::BodyError::unreadable;
    request.body_error_detail = ec.message();
  } else {
    co_return BodyRead::gone;  // closed or reset mid-body: nobody to answer
  }
  co_return BodyRead::read;
}

BlockingPool& pool_for(http::Runs runs, ConnectionResources& resources) {
  switch (runs) {
    case http::Runs::hashing: return resources.hashing;
    case http::Runs::outside: return resources.outside;
    case http::Runs::blocking:
    case http::Runs::io_thread: break;
  }
  return resources.blocking;
}

// Runs a request's blocking step where `runs` says: at once on this I/O thread when the step can
// start there without waiting for a database connection; otherwise on the pool, resuming here with
// the result.
template <class Step>
awaitable<std::invoke_result_t<Step&>> run_step(const http::Service& service, http::Runs runs,
                                                ConnectionResources& resources, Step step) {
  if (runs == http::Runs::io_thread) {
    std::optional<std::invoke_result_t<Step&>> done;
    if (service.run_now([&] { done.emplace(step()); })) co_return std::move(*done);
  }
  co_return co_await run_blocking(pool_for(runs, resources), std::move(step));
}

// Behind a trusted proxy, the share of the forwarded client address that a gateway session holds;
// nothing to hold without a proxy, and the refusal when the address holds its whole share.
std::expected<std::optional<ConnectionSlot>, ConnectionSlots::Refused> forwarded_share(
    const ConnectionResources& resources, const http::Request& request) {
  if (resources.forwarded_shares == nullptr) return std::optional<ConnectionSlot>();
  auto share = resources.forwarded_shares->take(get_client_ip(request, true));
  if (!share) return std::unexpected(share.error());
  return std::optional<ConnectionSlot>(std::move(*share));
}

// The same connection on `context`, whose thread serves it from now on; nothing when it has gone
// meanwhile. No operation is pending on it.
std::optional<asio::ip::tcp::socket> move_to(asio::ip::tcp::socket socket, asio::io_context& context) {
  beast::error_code ec;
  const auto protocol = socket.local_endpoint(ec).protocol();
  if (ec) return std::nullopt;
  const auto descriptor = socket.release(ec);
  if (ec) return std::nullopt;
  asio::ip::tcp::socket moved(context);
  moved.assign(protocol, descriptor, ec);
  if (ec) {
    ::close(descriptor);
    return std::nullopt;
  }
  return moved;
}

// The gateway session of an upgraded connection, holding its slot (and its share of a forwarded
// address) until it ends.
awaitable<void> run_session(std::shared_ptr<const AppState> state, beast::tcp_stream stream,
                            bhttp::request<bhttp::string_body> request, std::optional<std::string> peer,
                            ConnectionResources resources, [[maybe_unused]] ConnectionSlot slot,
                            [[maybe_unused]] std::optional<ConnectionSlot> share) {
  co_await run_websocket_session(std::move(state), std::move(stream), std::move(request), std::move(peer),
                                 resources.blocking, resources.gateway_starts, resources.voice);
}

void log_session_end(std::exception_ptr error) {
  if (!error) return;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    log::error("connection failed: {}", e.what());
  } catch (...) {
    log::error("connection failed");
  }
}

}  // namespace

awaitable<void> serve_connection(beast::tcp_stream stream, std::shared_ptr<const http::Service> service,
                                 ConnectionResources resources, ConnectionSlot slot) {
  const auto peer = peer_address(stream);
  const Stall stall = service->state()->timings.write_stall;
  beast::flat_buffer buffer;
  for (bool first = true;; first = false) {
    const RequestStart start = co_await await_request_line(stream, buffer, first ? first_byte_timeout : header_timeout);
    if (start == RequestStart::gone) break;
    if (start == RequestStart::line_too_long || start == RequestStart::unsupported_version) {
      co_await write_bare_answer(stream, start == RequestStart::line_too_long ? 414 : 505, stall);
      break;
    }
    bhttp::request_parser<bhttp::empty_body> header_parser;
    header_parser.header_limit(header_limit);
    header_parser.body_limit(boost::none);  // the route's limit applies once it is known
    stream.expires_after(header_timeout);
    auto [header_ec, header_bytes] = co_await bhttp::async_read_header(stream, buffer, header_parser, no_throw);
    if (header_ec) {
      if (header_ec == bhttp::error::header_limit) {
        co_await write_bare_answer(stream, 431, stall);
      } else if (is_parse_error(header_ec)) {
        co_await write_bare_answer(stream, 400, stall);
      }
      break;
    }
    if (auto refusal = head_refusal(header_parser.get())) {
      co_await write_bare_answer(stream, *refusal, stall);
      break;
    }

    bhttp::request_parser<bhttp::string_body> parser{std::move(header_parser)};
    http::Request request = to_request(parser.get(), peer);
    const unsigned version = parser.get().version();
    const bool head = request.method == http::Method::head;
    const http::RouteMatch match = service->route(request.method, request.path);

    // On the head alone: preflight, 404, 405 and the rate limits. A body that was not read is not
    // read afterwards either: the connection closes behind the answer.
    const bool upgrade = match.route && match.route->websocket && beast::websocket::is_upgrade(parser.get());
    if (auto early = service->answer_early(request, match)) {
      const bool keep_alive = parser.get().keep_alive() && parser.is_done() && !upgrade;
      if (!co_await write_response(stream, std::move(*early), version, keep_alive, head, stall)) co_return;
      if (!keep_alive) break;
      continue;
    }
    if (upgrade && parser.is_done()) {
      auto share = forwarded_share(resources, request);
      if (!share) {
        co_await write_bare_answer(stream, 503, stall);
        break;
      }
      auto moved = move_to(stream.release_socket(), resources.sessions.next());
      if (!moved) co_return;
      const auto executor = moved->get_executor();
      asio::co_spawn(executor,
                     run_session(service->state(), beast::tcp_stream(std::move(*moved)), parser.release(), peer,
                                 resources, std::move(slot), std::move(*share)),
                     log_session_end);
      co_return;
    }

    // A body still to come waits until the caller and the path are known to be good.
    std::optional<std::optional<http::Caller>> admitted;
    if (!body_at_hand(parser, buffer)) {
      // (no co_await inside a conditional expression: g++ 12 miscompiles it)
      std::optional<http::Admission> admission;
      if (match.route->requires_caller()) {
        // Only the caller check: a hashing row's few threads are kept for its hashing.
        const auto runs = match.route->runs == http::Runs::io_thread ? http::Runs::io_thread : http::Runs::blocking;
        admission = co_await run_step(*service, runs, resources, [&] { return service->admit(request, match); });
      } else {
        admission = service->admit(request, match);
      }
      if (!*admission) {
        co_await write_response(stream, std::move(admission->error()), version, false, head, stall);
        break;
      }
      admitted = std::move(**admission);
    }

    const std::size_t body_limit = http::Service::body_limit(match);
    const auto declared = parser.content_length();
    std::optional<BodyBudget::Share> body_share;
    if (!parser.is_done() && !(declared && *declared > body_limit)) {  // one too large is refused unread
      body_share = co_await take_body_share(parser, body_limit, resources.bodies, service->state()->timings.body_room_wait);
      if (!body_share) {
        http::Response busy = http::empty(503);
        busy.headers.set("retry-after", "1");
        service->finish(request, busy);
        co_await write_response(stream, std::move(busy), version, false, head, stall);
        break;
      }
    }
    const BodyRead body_read =
        co_await read_body(stream, buffer, parser, request, body_limit, stall, service->state()->timings.body_idle);
    if (body_read == BodyRead::gone) break;
    if (body_read == BodyRead::idle) {
      co_await write_bare_answer(stream, 408, stall);
      break;
    }
    const bool keep_alive = parser.get().keep_alive() && request.body_error == http::BodyError::none;

    const int fd = stream.socket().native_handle();
    Answer answer = co_await run_step(*service, match.route->runs, resources, [&] {
      http::Response response = admitted ? service->run_admitted(request, match, *admitted)
                                         : service->run_handler(request, match);
      Answer made{serialize(response, version, keep_alive, head)};
      if (!head && carries_body(response.status)) made.source = std::move(response.source);
      send_now(fd, made);
      return made;
    });
    if (answer.failed) co_return;
    if (!co_await write_wire(stream, std::string_view(answer.wire).substr(answer.sent), stall)) co_return;
    if (answer.source && !co_await write_source(stream, *answer.source, resources.blocking, stall)) co_return;
    if (!keep_alive) break;
  }
  co_await close_gracefully(stream);
}

}  // namespace tovik::transport
