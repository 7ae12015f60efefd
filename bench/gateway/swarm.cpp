/*
 * Runs many WebSocket clients on a few threads, each thread with its own io_context, and times how
 * fast marked frames reach them. The calling thread posts connects, writes and closes to a
 * client's context, where the client's handlers run one after another; the outcome comes back
 * through atomic counters and timestamps, which the caller polls. Once started, a client keeps
 * itself reading through read_next. Clients must be connected before a round can send from one of
 * them.
 */
#include "bench/gateway/swarm.hpp"

#include <algorithm>
#include <deque>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace tovik::bench {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

}  // namespace

// Once started, a client is handled on its context's thread. The calling thread also looks at
// closed, which is why that flag is atomic; it fills in the plain fields before the start.
struct Swarm::Client {
  explicit Client(asio::io_context& io) : ws(io) {}

  websocket::stream<tcp::socket> ws;
  std::size_t index = 0;
  beast::flat_buffer buffer;
  std::string auth_frame;
  std::string forwarded_for;
  bool stalled = false;
  bool ready = false;
  std::atomic<bool> closed = false;
  std::deque<std::shared_ptr<const std::string>> outgoing;
};

Swarm::Swarm(Options options) : options_(std::move(options)) {
  const unsigned threads = std::max(1u, options_.threads);
  for (unsigned i = 0; i < threads; ++i) {
    auto& io = *ios_.emplace_back(std::make_unique<asio::io_context>(1));
    // Without this guard run() could return at once, as no client has given it work yet.
    work_.emplace_back(io.get_executor());
  }
  for (auto& io : ios_) threads_.emplace_back([&io = *io] { io.run(); });
}

asio::io_context& Swarm::io_for(std::size_t index) { return *ios_[index % ios_.size()]; }

// Closing the sockets ends the pending reads with an error; once the guards are gone too, each
// run() returns when its work is done and the threads can be joined. Only then may the clients be
// destroyed, since handlers refer to them.
Swarm::~Swarm() {
  for (auto& client : clients_) {
    asio::post(client->ws.get_executor(), [&client] {
      beast::error_code ignored;
      client->ws.next_layer().close(ignored);
    });
  }
  work_.clear();
  for (auto& thread : threads_) thread.join();
}

std::size_t Swarm::size() const { return clients_.size(); }

bool Swarm::connect(const std::vector<std::string>& tokens, std::size_t stalled) {
  return connect_clients(tokens.size(), &tokens, stalled);
}

bool Swarm::connect_anonymous(std::size_t count, std::size_t stalled) {
  return connect_clients(count, nullptr, stalled);
}

bool Swarm::connect_clients(std::size_t count, const std::vector<std::string>* tokens, std::size_t stalled) {
  stalled_ = stalled;
  const std::size_t first = clients_.size();
  for (std::size_t i = 0; i < count; ++i) {
    auto client = std::make_unique<Client>(io_for(clients_.size()));
    if (tokens) client->auth_frame = R"({"type":"auth","data":{"token":")" + (*tokens)[i] + "\"}}";
    // The last clients of the call are the stalled ones: with count 10 and stalled 2, those at i =
    // 8 and 9. stalled must not exceed count.
    client->stalled = i >= count - stalled;
    const auto n = clients_.size();
    client->index = n;
    client->forwarded_for = "10." + std::to_string((n >> 16) & 255) + "." + std::to_string((n >> 8) & 255) + "." +
                            std::to_string(n & 255);
    clients_.push_back(std::move(client));
  }
  // Starts one batch and waits for it before the next. ready_ covers the whole swarm, so it is
  // compared with end, a position in clients_, and not with the batch size.
  for (std::size_t begin = first; begin < clients_.size(); begin += options_.connect_batch) {
    const std::size_t end = std::min(clients_.size(), begin + options_.connect_batch);
    for (std::size_t i = begin; i < end; ++i) start_client(*clients_[i]);
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (ready_ + failed_ < end && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (failed_ > 0 || ready_ < end) return false;
  }
  return true;
}

bool Swarm::wait_ready(std::size_t target) {
  const auto deadline = Clock::now() + std::chrono::seconds(120);
  while (ready_ + failed_ < target && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  return failed_ == 0 && ready_ >= target;
}

std::size_t Swarm::reading_clients() const {
  return static_cast<std::size_t>(std::count_if(clients_.begin(), clients_.end(), [](const auto& client) {
    return !client->stalled && !client->closed;
  }));
}

std::size_t Swarm::reconnect_closed() {
  std::size_t reconnected = 0;
  for (auto& slot : clients_) {
    if (slot->stalled || !slot->closed) continue;
    auto fresh = std::make_unique<Client>(io_for(slot->index));
    fresh->auth_frame = slot->auth_frame;
    fresh->forwarded_for = slot->forwarded_for;
    fresh->index = slot->index;
    --ready_;
    std::swap(slot, fresh);
    // Kept alive, as handlers still queued may refer to it.
    retired_.push_back(std::move(fresh));
    start_client(*slot);
    ++reconnected;
  }
  wait_ready(clients_.size());
  return reconnected;
}

void Swarm::start_client(Client& client) {
  asio::post(client.ws.get_executor(), [this, &client] {
    beast::error_code error;
    if (client.stalled) {
      // The small receive buffer must be set before connecting, as TCP settles its window scaling
      // then; hence the socket is opened by hand.
      client.ws.next_layer().open(tcp::v4(), error);
      client.ws.next_layer().set_option(asio::socket_base::receive_buffer_size(1024), error);
    }
    client.ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), options_.port}, error);
    if (!error) client.ws.next_layer().set_option(tcp::no_delay(true), error);
    // The gateway's route counts upgrades per client address; each bench client poses as its own.
    client.ws.set_option(websocket::stream_base::decorator([address = client.forwarded_for](websocket::request_type& request) {
      request.set("x-forwarded-for", address);
    }));
    if (!error) client.ws.handshake("127.0.0.1", options_.target, error);
    if (error) {
      ++failed_;
      return;
    }
    if (!options_.authenticate) {
      client.ready = true;
      ++ready_;
    } else {
      client.ws.write(asio::buffer(client.auth_frame), error);
      if (error) {
        ++failed_;
        return;
      }
    }
    read_next(client);
  });
}

void Swarm::read_next(Client& client) {
  if (client.stalled && client.ready) return;
  client.ws.async_read(client.buffer, [this, &client](beast::error_code error, std::size_t) {
    if (error) {
      client.closed = true;
      return;
    }
    const std::string_view text(static_cast<const char*>(client.buffer.data().data()), client.buffer.size());
    received_.fetch_add(1, std::memory_order_relaxed);
    // Frames up to and including the one that makes the client ready are neither timed nor given
    // to on_frame.
    if (!client.ready) {
      if (text.find(options_.ready_marker) != std::string_view::npos) {
        client.ready = true;
        ++ready_;
      }
    } else {
      if (options_.on_frame) options_.on_frame(client.index, text, Clock::now());
      if (text.find(options_.marker) != std::string_view::npos) {
        const auto arrived = now_ns();
        last_marked_ns_.store(arrived, std::memory_order_relaxed);
        std::int64_t unset = 0;
        // Succeeds just while the value is 0, which round sets, so the first arrival of a round
        // stays.
        first_marked_ns_.compare_exchange_strong(unset, arrived, std::memory_order_relaxed);
        // Comes after the timestamps are stored: round reads this counter with acquire and can
        // then rely on last_marked_ns_.
        marked_.fetch_add(1, std::memory_order_acq_rel);
      }
    }
    client.buffer.consume(client.buffer.size());
    read_next(client);
  });
}

void Swarm::write(Client& client, std::shared_ptr<const std::string> text) {
  asio::post(client.ws.get_executor(), [this, &client, text] {
    client.outgoing.push_back(text);
    if (client.outgoing.size() > 1) return;
    auto send_front = [this, &client](auto& self) -> void {
      // The handler keeps its own copy of the lambda, since the local one is gone by the time the
      // write completes. The text is popped only then, as the write reads from it.
      client.ws.async_write(asio::buffer(*client.outgoing.front()), [&client, self](beast::error_code, std::size_t) {
        client.outgoing.pop_front();
        if (!client.outgoing.empty()) self(self);
      });
    };
    send_front(send_front);
  });
}

std::optional<Clock::duration> Swarm::round(std::size_t index, const std::string& text, std::size_t expected,
                                            std::chrono::milliseconds timeout) {
  while (clients_[index]->closed || clients_[index]->stalled) index = (index + 1) % clients_.size();
  // Counts from here on, so marked frames of an earlier round still under way would be taken for
  // this one's; settle lets them arrive first.
  const auto before = marked_.load();
  first_marked_ns_.store(0);
  const auto sent = now_ns();
  round_sent_ns_ = sent;
  write(*clients_[index], std::make_shared<const std::string>(text));
  // The arrivals are timed by the reading threads; this one only looks now and then, leaving the
  // cores to them (spinning here took more CPU than any reader, and a busy machine's readers fell
  // behind the frames they were timing).
  const auto deadline = Clock::now() + timeout;
  while (marked_.load(std::memory_order_acquire) - before < expected) {
    if (Clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return std::chrono::nanoseconds(last_marked_ns_.load() - sent);
}

void Swarm::settle(std::chrono::milliseconds quiet) {
  // Looks at all frames, marked or not, and has no time limit: with quiet at 100 ms it returns
  // after the first 100 ms in which the count stood still.
  auto seen = received_.load();
  while (true) {
    std::this_thread::sleep_for(quiet);
    const auto now = received_.load();
    if (now == seen) return;
    seen = now;
  }
}

Clock::duration Swarm::last_round_first_frame() const {
  // Has a meaning once a round has seen a marked frame; before that the first arrival is still 0.
  return std::chrono::nanoseconds(first_marked_ns_.load() - round_sent_ns_);
}

void Swarm::send(std::size_t index, const std::string& text) {
  write(*clients_[index], std::make_shared<const std::string>(text));
}

void Swarm::send_from_all(const std::string& text) {
  // The clients share one copy of the text, which lives until the last write is done.
  auto shared = std::make_shared<const std::string>(text);
  for (auto& client : clients_) {
    if (!client->stalled) write(*client, shared);
  }
}

}  // namespace tovik::bench
