#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "server/http/service.hpp"

namespace tovik::transport {

// The server's asynchronous runtime: one I/O context per core for HTTP requests and as many again for
// gateway sessions, each run by its own thread, with the connections dealt to them in turn (a
// connection's handlers all run on its context's thread, so they need no strand; see IoContexts),
// and the process's one pool for blocking work (handlers, the gateway's
// database work, file system, housekeeping). Threads start on construction.
//
// At most `connection_cap` client connections are served at once, and at most
// `connections_per_address` of them from one client address (see ConnectionSlots); one accepted
// above either is closed at once (one log line per burst of refusals), so the process keeps
// descriptors for its own files while a flood of idle connections waits for their first-byte
// time-out, and one address cannot take the slots of all others.
class Runtime {
 public:
  struct Options {
    std::size_t connection_cap = 10'000;
    // 0 for no share.
    std::size_t connections_per_address = 0;
    // Behind a trusted reverse proxy every peer is the proxy: the share then applies to the gateway
    // sessions of each client address the proxy forwards instead of to the accepted connections.
    bool share_by_forwarded_address = false;
    // Threads of the one blocking pool (HTTP handlers, the gateway's database work, housekeeping).
    std::size_t blocking_threads = 16;
    // Request-body bytes held at once across all connections (ten bodies at the largest limit);
    // a body that finds no room waits a moment, then is answered 503.
    std::size_t body_bytes_in_flight = 10 * http::default_body_limit;
    // Threads for the handlers of rows that hash passwords or codes (memory-hard and slow): their
    // own small pool, so a crowd of sign-ins queues there and the other handlers keep their threads.
    std::size_t hashing_threads = 2;
    // Threads for the starts of gateway connections (authentication, registration, snapshots and the
    // presence announcement, each a pass over the user's co-members): their own pool, so a mass
    // reconnect queues there while the handlers and the gateway's other work keep their threads.
    std::size_t gateway_start_threads = 4;
    // Threads for the handlers of rows that call outside hosts: as many as their caps admit at once
    // (OutsideCalls::threads_for), so a slow host queues nothing behind it.
    std::size_t outside_threads = 48;
    // Threads for the gateway's voice frames (joins, leaves, mute changes, each with its fan-out to
    // the channel's viewers): their own pool, so a crowd moving in and out of voice queues there
    // while messages keep the blocking pool's threads and database connections.
    std::size_t voice_threads = 4;
    // I/O threads of HTTP requests, each running its own context; 0 for one per core.
    std::size_t io_threads = 0;
    // I/O threads of gateway sessions (an upgraded connection moves to one of them); 0 for one per
    // core.
    std::size_t gateway_io_threads = 0;
  };

  // A blocking pool sized against the database pool: a thread per database connection, so database
  // work never queues for a thread while a connection is free; as many again for writers waiting
  // for the next group commit, which hold no connection meanwhile (with one thread per connection
  // only, the waiting writers left the connections idle and the batches small); and a few more for
  // work that holds none (password hashing, files, outbound requests).
  static std::size_t blocking_threads_for(std::size_t database_connections);

  explicit Runtime(Options options);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Runs `task` on the blocking pool at once and then every `period`; a pass that overruns makes
  // the missed ticks follow one after another, so the schedule catches up.
  void run_periodically(std::chrono::milliseconds period, std::function<void()> task);

  // Binds a listener to "host:port": a numeric host directly, a name through a lookup; every
  // resolved address is tried in order and the first that binds is kept. Port 0 takes a free port
  // from the system. The port bound, or the error text on failure.
  std::expected<std::uint16_t, std::string> bind(std::string_view address);

  // Serves HTTP and WebSocket on the bound listener; returns only when serving fails or stop() was
  // called.
  std::expected<void, std::string> serve(std::shared_ptr<const http::Service> service);
  // Stops the I/O threads, from any thread; serve() then returns.
  void stop();

  // True on a thread that runs an I/O context.
  static bool on_io_thread();

 private:
  void join_io_threads();

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tovik::transport
