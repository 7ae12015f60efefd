#pragma once

#include <span>

#include "server/base/app_state.hpp"
#include "server/http/message.hpp"
#include "server/http/route.hpp"

namespace tovik::routes::admin {

// POST /admin/announce
http::Response announce(const AppState& state, http::Request& request);
// POST /admin/bot-avatar
http::Response set_bot_avatar(const AppState& state, const http::Caller& caller, http::Request& request);

// The rows of this route group.
std::span<const http::Route> routes();

}  // namespace tovik::routes::admin
