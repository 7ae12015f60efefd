#pragma once

#include <functional>
#include <span>

#include "server/http/route.hpp"

namespace tovik {
struct AppState;
}

namespace tovik::routes {

// The server's 125 method routes: the rows every route group exports, joined once (see
// server/http/route.hpp for how a group declares them).
std::span<const http::Route> route_table();

// The scope every request's blocking part runs in (http::RequestScope): one pooled connection for
// its caller check, access checks and queries, so a request takes one connection, not one per query.
http::Response with_one_connection(const AppState& state, const std::function<http::Response()>& work);
// The same for work on an I/O thread (http::ImmediateScope): runs `work` only when a connection is
// free at once, and refuses its writes instead of waiting for the disk.
bool with_free_connection(const AppState& state, const std::function<void()>& work);

}  // namespace tovik::routes
