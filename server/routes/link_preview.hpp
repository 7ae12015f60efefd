#pragma once

#include "server/base/app_state.hpp"
#include "server/http/message.hpp"

namespace tovik::routes::link_preview {

// POST /link-preview
http::Response fetch_link_preview(const AppState& state, http::Request& request);
// GET /proxy-image
http::Response proxy_image(const AppState& state, http::Request& request);

}  // namespace tovik::routes::link_preview
