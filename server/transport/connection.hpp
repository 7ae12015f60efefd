#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <cstddef>
#include <memory>
#include <utility>

#include "server/http/service.hpp"
#include "server/transport/blocking_pool.hpp"
#include "server/transport/body_budget.hpp"
#include "server/transport/connection_slots.hpp"
#include "server/transport/io_contexts.hpp"

namespace tovik::transport {

// Serves the HTTP requests of one accepted connection until it closes or goes idle; a valid
// upgrade on the WebSocket route is handed to the gateway, on a session thread (see IoContexts).
// What can be decided on a request's head is decided before its body is read: the early answers,
// and for a body still to come the caller check and the path, after which a refused request's
// connection closes instead of reading it. Bodies are read only within a share of the body budget.
// A gateway session runs as a coroutine of its own, so the HTTP connection's frame with its parser
// and buffers ends when the session starts.
struct ConnectionResources {
  BlockingPool& blocking;  // handlers, the gateway's database work
  BlockingPool& hashing;   // handlers of rows that hash passwords or codes
  BlockingPool& gateway_starts;  // the starts of gateway connections
  BlockingPool& outside;         // handlers of rows that call outside hosts
  BlockingPool& voice;           // the gateway's voice frames
  BodyBudget& bodies;
  IoContexts& sessions;  // the threads that gateway sessions move to
  // Behind a trusted proxy: the shares of the forwarded client addresses that gateway sessions
  // hold; none otherwise.
  ConnectionSlots* forwarded_shares = nullptr;
};
boost::asio::awaitable<void> serve_connection(boost::beast::tcp_stream stream,
                                              std::shared_ptr<const http::Service> service,
                                              ConnectionResources resources, ConnectionSlot slot);

}  // namespace tovik::transport
