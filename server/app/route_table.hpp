#pragma once

#include <span>

#include "server/http/route.hpp"

namespace tovik::routes {

// The 123 method routes, in registration order.
std::span<const http::RouteSpec> route_table();

}  // namespace tovik::routes
