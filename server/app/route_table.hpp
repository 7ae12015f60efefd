#pragma once

#include <span>

#include "server/http/route.hpp"

namespace tovik::routes {

// The server's 123 method routes: the rows every route group exports, joined once (see
// server/http/route.hpp for how a group declares them).
std::span<const http::Route> route_table();

}  // namespace tovik::routes
