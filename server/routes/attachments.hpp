#pragma once

#include "server/base/app_state.hpp"
#include "server/http/message.hpp"

namespace tovik::routes::attachments {

// POST /channels/{channel_id}/upload
http::Response upload_file(const AppState& state, http::Request& request);
// GET /attachments/{attachment_id}
http::Response download_file(const AppState& state, http::Request& request);

}  // namespace tovik::routes::attachments
