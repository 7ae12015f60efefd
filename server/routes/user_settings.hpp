#pragma once

#include <span>

#include "server/base/app_state.hpp"
#include "server/http/message.hpp"
#include "server/http/route.hpp"
#include "shared/model/requests.hpp"

namespace tovik::routes::user_settings {

// Body of PUT /users/me/settings.
using model::UpdateSettingsRequest;

// GET /users/me/settings
http::Response get_my_settings(const AppState& state, const http::Caller& caller, http::Request& request);
// PUT /users/me/settings
http::Response update_my_settings(const AppState& state, const http::Caller& caller, http::Request& request);

// The rows of this route group.
std::span<const http::Route> routes();

}  // namespace tovik::routes::user_settings
