#pragma once

#include "server/base/app_state.hpp"
#include "server/http/message.hpp"

namespace tovik::badges {

// GET /users/me/badges
http::Response my_badges(const AppState& state, http::Request& request);
// GET /users/{user_id}/badges
http::Response user_badges_public(const AppState& state, http::Request& request);

}  // namespace tovik::badges
