#pragma once

#include "server/app_state.hpp"
#include "server/http/message.hpp"

namespace tovik::routes::update_proxy {

// GET /update.json
http::Response update_json(const AppState& state, http::Request& request);

}  // namespace tovik::routes::update_proxy
