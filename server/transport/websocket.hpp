#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "server/base/app_state.hpp"
#include "server/transport/blocking_pool.hpp"

namespace tovik::transport {

// Serves one gateway connection on a stream whose request is a valid WebSocket upgrade of "/ws":
// checks the Origin (403 without body when refused), accepts the upgrade and runs the connection
// until it ends and has been cleaned up. The HTTP connection is finished when this returns. The
// caller's executor must be the connection's, run by one thread: the session's reader and writer
// share it. The connection's start (authentication, registration, snapshots) runs on `starts`, its
// voice frames on `voice`, the gateway's other database work on `blocking`.
boost::asio::awaitable<void> run_websocket_session(
    std::shared_ptr<const AppState> state, boost::beast::tcp_stream stream,
    boost::beast::http::request<boost::beast::http::string_body> request,
    std::optional<std::string> peer_ip, BlockingPool& blocking, BlockingPool& starts, BlockingPool& voice);

}  // namespace tovik::transport
