#pragma once

#include <span>

#include "server/base/app_state.hpp"
#include "server/http/message.hpp"
#include "server/http/route.hpp"

namespace tovik::routes::attachments {

// POST /channels/{channel_id}/upload
http::Response upload_file(const AppState& state, const http::Caller& caller, http::Request& request);
// GET /attachments/{attachment_id}
http::Response download_file(const AppState& state, const http::Caller& caller, http::Request& request);

// The rows of this route group.
std::span<const http::Route> routes();

}  // namespace tovik::routes::attachments
