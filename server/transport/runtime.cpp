#include "server/transport/runtime.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "server/base/clock.hpp"
#include "server/base/log.hpp"
#include "server/base/thread_priority.hpp"
#include "server/transport/blocking_pool.hpp"
#include "server/transport/connection.hpp"
#include "server/transport/io_contexts.hpp"

namespace tovik::transport {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;
constexpr auto no_throw = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t threads_without_database = 4;

void log_exception(std::exception_ptr error, const char* where) {
  if (!error) return;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    log::error("{} failed: {}", where, e.what());
  } catch (...) {
    log::error("{} failed", where);
  }
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
  std::uint16_t port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return port;
}

}  // namespace

struct Runtime::Impl {
  explicit Impl(Options given) : options(given) {}

  Options options;
  // The I/O threads of HTTP requests, and those of gateway sessions, which an upgraded connection
  // moves to: a delivery to thousands of connections keeps the gateway's threads writing, and a
  // request on the same threads waited behind those writes. The sessions' threads also run a few
  // nice steps lower (lower_this_thread_priority), so that with every core busy delivering, a
  // request still gets one. The first request context also runs the listener and the periodic tasks.
  IoContexts requests{IoContexts::one_per_core(options.io_threads)};
  IoContexts sessions{IoContexts::one_per_core(options.gateway_io_threads)};
  asio::io_context& io() { return requests.front(); }
  BlockingPool blocking{options.blocking_threads};
  BodyBudget bodies{options.body_bytes_in_flight};
  BlockingPool hashing{options.hashing_threads};
  BlockingPool gateway_starts{options.gateway_start_threads};
  BlockingPool outside{options.outside_threads};
  BlockingPool voice{options.voice_threads};
  bool joined = false;
  std::mutex joining;  // serve() and the destructor both join the threads
  std::optional<tcp::acceptor> acceptor;
  ConnectionSlots slots{{.cap = options.connection_cap,
                         .per_address = options.share_by_forwarded_address ? 0 : options.connections_per_address}};
  // Every session holds an accepted connection's slot too, so the cap is the one above.
  ConnectionSlots forwarded_shares{{.cap = SIZE_MAX, .per_address = options.connections_per_address}};
  // Within a burst of refusals at the cap, and the address last refused at its share: each is
  // logged once. Used by the accept loop only.
  bool refusing = false;
  std::optional<ConnectionSlot::Address> refusing_share;

  awaitable<void> accept_loop(std::shared_ptr<const http::Service> service) {
    for (;;) {
      auto [ec, socket] = co_await acceptor->async_accept(requests.next(), no_throw);
      if (ec) {
        if (ec == asio::error::operation_aborted) co_return;
        // Out of descriptors or a connection reset before accept: wait a moment and go on.
        asio::steady_timer pause(io(), std::chrono::milliseconds(50));
        co_await pause.async_wait(no_throw);
        continue;
      }
      boost::system::error_code ignored;
      auto slot = admit(socket);
      if (!slot) {
        socket.close(ignored);
        continue;
      }
      socket.set_option(tcp::no_delay(true), ignored);
      auto executor = socket.get_executor();
      asio::co_spawn(executor,
                     serve_connection(boost::beast::tcp_stream(std::move(socket)), service, {blocking, hashing, gateway_starts, outside, voice, bodies, sessions,
                                                                   options.share_by_forwarded_address ? &forwarded_shares : nullptr},
                                      std::move(*slot)),
                     [](std::exception_ptr error) { log_exception(error, "connection"); });
    }
  }

  // The slot of an accepted connection, or nothing when the cap or its address's share refuses it.
  template <class Socket>
  std::optional<ConnectionSlot> admit(const Socket& socket) {
    boost::system::error_code ec;
    const auto peer = socket.remote_endpoint(ec);
    if (ec) return std::nullopt;  // gone already
    auto slot = slots.take(peer.address());
    if (slot) {
      refusing = false;
      if (refusing_share == ConnectionSlots::address_of(peer.address())) refusing_share.reset();
      return std::move(*slot);
    }
    if (slot.error() == ConnectionSlots::Refused::cap) {
      if (!std::exchange(refusing, true))
        log::error("connection limit of {} reached: refusing new connections", options.connection_cap);
    } else if (const auto address = ConnectionSlots::address_of(peer.address()); refusing_share != address) {
      refusing_share = address;
      log::error("connection share of {} per address reached by {}: refusing its new connections",
                options.connections_per_address, peer.address().to_string());
    }
    return std::nullopt;
  }
};

std::size_t Runtime::blocking_threads_for(std::size_t database_connections) {
  return 2 * database_connections + threads_without_database;
}

Runtime::Runtime(Options options) : impl_(std::make_unique<Impl>(options)) {
  impl_->requests.start();
  impl_->sessions.start(delivery_priority_steps);
}

void Runtime::join_io_threads() {
  std::lock_guard lock(impl_->joining);
  if (std::exchange(impl_->joined, true)) return;
  impl_->requests.join();
  impl_->sessions.join();
}

Runtime::~Runtime() {
  stop();
  join_io_threads();
  impl_->blocking.join();
  impl_->hashing.join();
  impl_->gateway_starts.join();
  impl_->outside.join();
  impl_->voice.join();
}

void Runtime::run_periodically(std::chrono::milliseconds period, std::function<void()> task) {
  Impl* impl = impl_.get();
  auto loop = [impl, period, task = std::move(task)]() -> awaitable<void> {
    asio::steady_timer timer(impl->io());
    auto next = machine_time();
    for (;;) {
      co_await run_blocking(impl->blocking, [&] {
        try {
          task();
        } catch (const std::exception& e) {
          log::error("periodic task failed: {}", e.what());
        }
        return true;
      });
      next += period;
      timer.expires_at(next);
      co_await timer.async_wait(no_throw);
    }
  };
  asio::co_spawn(impl->io(), std::move(loop), [](std::exception_ptr error) { log_exception(error, "periodic task"); });
}

std::expected<std::uint16_t, std::string> Runtime::bind(std::string_view address) {
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::unexpected("invalid socket address");
  std::string host(address.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  auto port = parse_port(address.substr(colon + 1));
  if (!port) return std::unexpected("invalid port value");

  tcp::resolver resolver(impl_->io());
  boost::system::error_code ec;
  auto results = resolver.resolve(host, std::to_string(*port), tcp::resolver::numeric_service, ec);
  if (ec) return std::unexpected(ec.message());
  if (results.empty()) return std::unexpected("could not resolve to any address");

  std::string last_error;
  for (const auto& entry : results) {
    tcp::acceptor acceptor(impl_->io());
    if (!acceptor.open(entry.endpoint().protocol(), ec) && !acceptor.set_option(tcp::acceptor::reuse_address(true), ec) &&
        !acceptor.bind(entry.endpoint(), ec) && !acceptor.listen(asio::socket_base::max_listen_connections, ec)) {
      const auto bound = acceptor.local_endpoint(ec);
      if (ec) return std::unexpected(ec.message());
      impl_->acceptor.emplace(std::move(acceptor));
      return bound.port();
    }
    last_error = ec.message();
  }
  return std::unexpected(last_error);
}

std::expected<void, std::string> Runtime::serve(std::shared_ptr<const http::Service> service) {
  if (!impl_->acceptor) return std::unexpected("no listener bound");
  asio::co_spawn(impl_->io(), impl_->accept_loop(std::move(service)),
                 [](std::exception_ptr error) { log_exception(error, "accept loop"); });
  join_io_threads();
  return std::unexpected("the I/O threads stopped");
}

void Runtime::stop() {
  impl_->requests.stop();
  impl_->sessions.stop();
}

bool Runtime::on_io_thread() { return IoContexts::on_io_thread(); }

}  // namespace tovik::transport
