#pragma once

#include <span>

#include "server/base/app_state.hpp"
#include "server/http/message.hpp"
#include "server/http/route.hpp"

namespace tovik::routes::badge_routes {

// GET /users/me/badges
http::Response my_badges(const AppState& state, const http::Caller& caller, http::Request& request);
// GET /users/{user_id}/badges
http::Response user_badges_public(const AppState& state, const http::Caller& caller, http::Request& request);

// The rows of this route group.
std::span<const http::Route> routes();

}  // namespace tovik::routes::badge_routes
