#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <memory>

#include "server/http/service.hpp"
#include "server/transport/blocking_pool.hpp"

namespace tovik::transport {

// Serves the HTTP requests of one accepted connection until it closes or goes idle; a valid
// upgrade on the WebSocket route is handed to the gateway.
boost::asio::awaitable<void> serve_connection(boost::beast::tcp_stream stream,
                                              std::shared_ptr<const http::Service> service,
                                              BlockingPool& blocking_pool);

}  // namespace tovik::transport
