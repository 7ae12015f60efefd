// The ceiling for the fan-out benchmark: a plain Beast WebSocket server on the same runtime layout
// (one io_context, one thread per core, a strand per connection) that sends every text frame it
// receives to every connection, with no authentication, database or limits.
//
//   bench_gateway_bare_server PORT

#include <sys/resource.h>

#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// Far above what a run queues, so the ceiling never sheds frames: when it falls behind, its delivery
// times show it.
constexpr std::size_t queue_limit = std::size_t{1} << 20;

class Peer;

struct Registry {
  std::mutex mutex;
  std::unordered_set<std::shared_ptr<Peer>> peers;
};

class Peer : public std::enable_shared_from_this<Peer> {
 public:
  explicit Peer(tcp::socket socket) : ws_(std::move(socket)), wake_(ws_.get_executor()) {
    beast::error_code ignored;
    ws_.next_layer().set_option(tcp::no_delay(true), ignored);
  }

  void queue(std::shared_ptr<const std::string> frame) {
    asio::post(ws_.get_executor(), [self = shared_from_this(), frame = std::move(frame)] {
      if (self->outgoing_.size() >= queue_limit) return;
      self->outgoing_.push_back(frame);
      self->wake_.cancel();
    });
  }

  // Takes its own reference, so the peer lives as long as its connection.
  static asio::awaitable<void> serve(std::shared_ptr<Peer> self, Registry& registry) { co_await self->run(registry); }

 private:
  asio::awaitable<void> run(Registry& registry) {
    auto [error] = co_await ws_.async_accept(use_tuple);
    if (error) co_return;
    ws_.set_option(websocket::stream_base::timeout{std::chrono::seconds(5), websocket::stream_base::none(), false});
    {
      std::lock_guard lock(registry.mutex);
      registry.peers.insert(shared_from_this());
    }
    asio::co_spawn(ws_.get_executor(), write_loop(), asio::detached);
    beast::flat_buffer buffer;
    while (true) {
      auto [read_error, size] = co_await ws_.async_read(buffer, use_tuple);
      if (read_error) break;
      auto frame = std::make_shared<const std::string>(beast::buffers_to_string(buffer.data()));
      buffer.consume(buffer.size());
      std::vector<std::shared_ptr<Peer>> recipients;
      {
        std::lock_guard lock(registry.mutex);
        recipients.assign(registry.peers.begin(), registry.peers.end());
      }
      for (auto& peer : recipients) peer->queue(frame);
    }
    closed_ = true;
    wake_.cancel();
    std::lock_guard lock(registry.mutex);
    registry.peers.erase(shared_from_this());
  }

  asio::awaitable<void> write_loop() {
    auto self = shared_from_this();
    while (!closed_) {
      if (outgoing_.empty()) {
        wake_.expires_at(asio::steady_timer::time_point::max());
        co_await wake_.async_wait(use_tuple);
        continue;
      }
      auto frame = outgoing_.front();
      outgoing_.pop_front();
      auto [error, size] = co_await ws_.async_write(asio::buffer(*frame), use_tuple);
      if (error) break;
    }
  }

  websocket::stream<tcp::socket> ws_;
  asio::steady_timer wake_;
  std::deque<std::shared_ptr<const std::string>> outgoing_;
  bool closed_ = false;
};

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, asio::io_context& io, Registry& registry) {
  while (true) {
    tcp::socket socket(asio::make_strand(io));
    auto [error] = co_await acceptor.async_accept(socket, use_tuple);
    if (error) continue;
    auto executor = socket.get_executor();
    auto peer = std::make_shared<Peer>(std::move(socket));
    asio::co_spawn(executor, Peer::serve(std::move(peer), registry), asio::detached);
  }
}

int run_bare_server(std::uint16_t port, unsigned threads) {
  asio::io_context io;
  Registry registry;
  tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), port});
  acceptor.listen(asio::socket_base::max_listen_connections);
  asio::co_spawn(io, accept_loop(acceptor, io, registry), asio::detached);
  std::vector<std::thread> pool;
  for (unsigned i = 1; i < threads; ++i) pool.emplace_back([&] { io.run(); });
  io.run();
  for (auto& thread : pool) thread.join();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
  return run_bare_server(static_cast<std::uint16_t>(std::atoi(argv[1])), std::thread::hardware_concurrency());
}
