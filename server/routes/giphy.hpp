#pragma once

#include "server/base/app_state.hpp"
#include "server/http/message.hpp"

namespace tovik::routes::giphy {

// GET /giphy/search
http::Response giphy_search(const AppState& state, http::Request& request);

}  // namespace tovik::routes::giphy
