#pragma once

#include "server/base/app_state.hpp"
#include "server/http/message.hpp"

namespace tovik::routes::admin {

// POST /admin/announce
http::Response announce(const AppState& state, http::Request& request);
// POST /admin/bot-avatar
http::Response set_bot_avatar(const AppState& state, http::Request& request);

}  // namespace tovik::routes::admin
