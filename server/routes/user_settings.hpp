#pragma once

#include <optional>

#include "server/app_state.hpp"
#include "server/http/message.hpp"
#include "shared/json/reader.hpp"

namespace tovik::routes::user_settings {

// Body of PUT /users/me/settings: each switch that is absent or null stays as it is.
struct UpdateSettingsRequest {
  std::optional<bool> share_diagnostics;
  std::optional<bool> badges_enabled;
  std::optional<bool> game_activity_enabled;
  std::optional<bool> ai_bot_enabled;

  friend bool operator==(const UpdateSettingsRequest&, const UpdateSettingsRequest&) = default;
};

// GET /users/me/settings
http::Response get_my_settings(const AppState& state, http::Request& request);
// PUT /users/me/settings
http::Response update_my_settings(const AppState& state, http::Request& request);

}  // namespace tovik::routes::user_settings

namespace tovik::json {
template <>
std::expected<routes::user_settings::UpdateSettingsRequest, ReadError>
from_json<routes::user_settings::UpdateSettingsRequest>(std::string_view text);
}  // namespace tovik::json
