// The ceiling for the gateway benchmarks: the leanest straightforward WebSocket broadcast server. It
// sends every text frame it receives to every connection, with no authentication, database or
// limits beyond the one a stalled client needs.
//
//   bench_gateway_bare_server PORT      (prints "listening on PORT" once it accepts connections)
//
// The layout: one io_context shared by one thread per core, no strand. A received frame is encoded
// once (header and payload, unmasked, the same bytes for everybody). The connections are dealt
// into one slice per thread; a broadcast hands the frame to every slice, and one task per slice
// queues everything handed to it since its last round onto each of its connections. A connection's
// queue is guarded by its own mutex; whoever queues onto an idle connection writes at once, without
// blocking, everything queued (up to `batch_most` frames a gathered write), and what the socket does
// not take waits for it to be writable. Every operation on a connection's
// socket is started under that mutex, which is what a strand would otherwise guarantee. A queue
// holds at most `queue_limit` frames, as many as the chat server's; beyond that the frame is dropped
// and the same line as the chat server's is logged, so only a client that truly stalls loses frames.

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "bench/gateway/frame_header.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t queue_limit = 256;
constexpr std::size_t batch_most = 64;
constexpr std::string_view full_queue_line = "ws send queue full; dropping message for stalled connection\n";

using Frame = std::shared_ptr<const std::string>;

// A server text frame: FIN and the opcode, the length (no mask), the payload.
Frame encode_text_frame(std::string_view text) {
  std::string bytes{static_cast<char>(0x81)};
  if (text.size() < 126) {
    bytes.push_back(static_cast<char>(text.size()));
  } else if (text.size() <= 0xFFFF) {
    bytes.push_back(static_cast<char>(126));
    bytes.push_back(static_cast<char>(text.size() >> 8));
    bytes.push_back(static_cast<char>(text.size() & 0xFF));
  } else {
    bytes.push_back(static_cast<char>(127));
    for (int shift = 56; shift >= 0; shift -= 8) bytes.push_back(static_cast<char>((text.size() >> shift) & 0xFF));
  }
  bytes.append(text);
  return std::make_shared<const std::string>(std::move(bytes));
}

class Peer;

// The connections one task serves broadcasts to, and the frames waiting for it. At most one task
// drains a slice at a time, so every connection gets its frames in order; frames that arrive while
// it runs go out in its next round, together.
struct Slice {
  std::mutex mutex;
  std::unordered_set<std::shared_ptr<Peer>> peers;
  std::vector<Frame> pending;
  bool draining = false;
};

struct Server {
  asio::io_context io;
  std::vector<std::unique_ptr<Slice>> slices;  // one per thread
  std::atomic<std::size_t> joined{0};

  Slice& slice_for_new_peer() { return *slices[joined++ % slices.size()]; }
  void broadcast(const Frame& frame);
  void drain(Slice& slice);
};

// One connection after its handshake: the socket, the client frames read so far and the queue of
// frames to send.
class Peer : public std::enable_shared_from_this<Peer> {
 public:
  Peer(tcp::socket socket, Server& server, Slice& slice) : socket_(std::move(socket)), server_(server), slice_(slice) {
    beast::error_code ignored;
    socket_.non_blocking(true, ignored);  // for the writes; the reads stay asynchronous
  }

  void start() {
    std::lock_guard lock(mutex_);
    read_locked();
  }

  void queue(const std::vector<Frame>& frames) {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    for (const auto& frame : frames) {
      if (outgoing_.size() < queue_limit) {
        outgoing_.push_back(frame);
      } else {
        std::fwrite(full_queue_line.data(), 1, full_queue_line.size(), stderr);
      }
    }
    if (!writing_) write_locked();
  }

 private:
  void read_locked() {
    socket_.async_read_some(asio::buffer(chunk_), [self = shared_from_this()](beast::error_code error, std::size_t size) {
      self->on_read(error, size);
    });
  }

  void on_read(beast::error_code error, std::size_t size) {
    if (error) return close();
    in_.append(chunk_.data(), size);
    std::vector<Frame> texts;
    if (!parse_client_frames(texts)) return close();
    for (const auto& frame : texts) server_.broadcast(frame);
    std::lock_guard lock(mutex_);
    if (!closed_) read_locked();
  }

  // Takes the complete client frames off `in_`; the text ones, encoded for sending, go to `texts`.
  // False on a close frame.
  bool parse_client_frames(std::vector<Frame>& texts) {
    std::size_t at = 0;
    const std::string_view data(in_);
    while (true) {
      const auto header = tovik::bench::read_frame_header(data.substr(at));
      if (!header || data.size() - at - header->size < header->length) break;
      std::string payload(data.substr(at + header->size, header->length));
      if (header->masked) {
        const std::size_t mask_at = at + header->size - 4;
        for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ data[mask_at + i % 4]);
      }
      const auto opcode = header->opcode;
      at += header->size + header->length;
      if (opcode == 0x8) return false;
      if (opcode == 0x1) texts.push_back(encode_text_frame(payload));
    }
    in_.erase(0, at);
    return true;
  }

  // Writes what is queued, up to `batch_most` frames a write, straight from the calling thread while
  // the socket takes it; once the socket is full, the rest waits until it is writable again.
  void write_locked() {
    while (!outgoing_.empty()) {
      std::array<asio::const_buffer, batch_most> buffers;
      const std::size_t count = std::min(outgoing_.size(), batch_most);
      for (std::size_t i = 0; i < count; ++i) buffers[i] = asio::buffer(*outgoing_[i]);
      buffers[0] += written_;
      beast::error_code error;
      written_ += socket_.write_some(std::span<const asio::const_buffer>(buffers.data(), count), error);
      if (error == asio::error::would_block) {
        writing_ = true;
        socket_.async_wait(tcp::socket::wait_write,
                           [self = shared_from_this()](beast::error_code error) { self->on_writable(error); });
        return;
      }
      if (error) return close_locked();
      while (!outgoing_.empty() && written_ >= outgoing_.front()->size()) {
        written_ -= outgoing_.front()->size();
        outgoing_.pop_front();
      }
    }
  }

  void on_writable(beast::error_code error) {
    std::lock_guard lock(mutex_);
    writing_ = false;
    if (closed_) return;
    if (error) return close_locked();
    write_locked();
  }

  void close() {
    std::lock_guard lock(mutex_);
    close_locked();
  }

  void close_locked() {
    if (closed_) return;
    closed_ = true;
    outgoing_.clear();
    beast::error_code ignored;
    socket_.close(ignored);
    asio::post(server_.io, [self = shared_from_this()] {
      std::lock_guard lock(self->slice_.mutex);
      self->slice_.peers.erase(self);
    });
  }

  tcp::socket socket_;
  Server& server_;
  Slice& slice_;
  std::mutex mutex_;
  std::array<char, 16384> chunk_{};
  std::string in_;
  std::deque<Frame> outgoing_;
  std::size_t written_ = 0;  // bytes of the first queued frame already sent
  bool writing_ = false;
  bool closed_ = false;
};

void Server::broadcast(const Frame& frame) {
  for (auto& slice : slices) {
    std::lock_guard lock(slice->mutex);
    slice->pending.push_back(frame);
    if (slice->draining) continue;
    slice->draining = true;
    asio::post(io, [this, &slice = *slice] { drain(slice); });
  }
}

void Server::drain(Slice& slice) {
  std::vector<Frame> frames;
  std::vector<std::shared_ptr<Peer>> peers;
  while (true) {
    {
      std::lock_guard lock(slice.mutex);
      if (slice.pending.empty()) {
        slice.draining = false;
        return;
      }
      frames.swap(slice.pending);
      peers.assign(slice.peers.begin(), slice.peers.end());
    }
    for (const auto& peer : peers) peer->queue(frames);
    frames.clear();
  }
}

// The upgrade goes through Beast; after it the connection is a plain socket that Peer reads and
// writes itself (clients send nothing before the answer, so Beast holds no bytes of theirs).
asio::awaitable<void> handshake(tcp::socket socket, Server& server) {
  websocket::stream<tcp::socket> ws(std::move(socket));
  auto [error] = co_await ws.async_accept(use_tuple);
  if (error) co_return;
  auto& slice = server.slice_for_new_peer();
  auto peer = std::make_shared<Peer>(std::move(ws.next_layer()), server, slice);
  {
    std::lock_guard lock(slice.mutex);
    slice.peers.insert(peer);
  }
  peer->start();
}

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, Server& server) {
  while (true) {
    auto [error, socket] = co_await acceptor.async_accept(use_tuple);
    if (error) {
      // Out of descriptors: say so, once, and keep accepting what can be.
      static bool told = false;
      if (!told) std::fprintf(stderr, "accept failed: %s\n", error.message().c_str());
      told = true;
      continue;
    }
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    asio::co_spawn(server.io, handshake(std::move(socket), server), asio::detached);
  }
}

int run_bare_server(std::uint16_t port, unsigned threads) {
  Server server;
  for (unsigned i = 0; i < threads; ++i) server.slices.push_back(std::make_unique<Slice>());
  tcp::acceptor acceptor(server.io);
  beast::error_code error;
  const tcp::endpoint endpoint{asio::ip::make_address("127.0.0.1"), port};
  acceptor.open(endpoint.protocol(), error);
  if (!error) acceptor.set_option(tcp::acceptor::reuse_address(true), error);
  if (!error) acceptor.bind(endpoint, error);
  if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) {
    std::fprintf(stderr, "cannot listen on port %u: %s\n", static_cast<unsigned>(port), error.message().c_str());
    return 1;
  }
  asio::co_spawn(server.io, accept_loop(acceptor, server), asio::detached);
  std::printf("listening on %u\n", static_cast<unsigned>(port));
  std::fflush(stdout);
  std::vector<std::thread> pool;
  for (unsigned i = 1; i < threads; ++i) pool.emplace_back([&] { server.io.run(); });
  server.io.run();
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
  return run_bare_server(static_cast<std::uint16_t>(std::atoi(argv[1])), std::max(1u, std::thread::hardware_concurrency()));
}
