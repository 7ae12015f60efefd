#pragma once

#include "server/base/app_state.hpp"
#include "server/http/message.hpp"
#include "shared/model/requests.hpp"

namespace tovik::routes::user_settings {

// Body of PUT /users/me/settings.
using model::UpdateSettingsRequest;

// GET /users/me/settings
http::Response get_my_settings(const AppState& state, http::Request& request);
// PUT /users/me/settings
http::Response update_my_settings(const AppState& state, http::Request& request);

}  // namespace tovik::routes::user_settings
