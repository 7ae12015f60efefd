#pragma once

#include <span>

#include "server/base/app_state.hpp"
#include "server/http/message.hpp"
#include "server/http/route.hpp"

namespace tovik::routes::dms {

// GET /dms
http::Response list_dms(const AppState& state, const http::Caller& caller, http::Request& request);
// POST /dms
http::Response create_dm(const AppState& state, const http::Caller& caller, http::Request& request);
// GET /dms/requests
http::Response list_dm_requests(const AppState& state, const http::Caller& caller, http::Request& request);
// GET /dms/blocked
http::Response list_blocked_dms(const AppState& state, const http::Caller& caller, http::Request& request);
// POST /dms/{dm_id}/accept
http::Response accept_dm_request(const AppState& state, const http::Caller& caller, http::Request& request);
// POST /dms/{dm_id}/report-spam
http::Response report_dm_spam(const AppState& state, const http::Caller& caller, http::Request& request);
// POST /dms/{dm_id}/unblock
http::Response unblock_dm(const AppState& state, const http::Caller& caller, http::Request& request);
// POST /dms/{dm_id}/bot-message
http::Response bot_message(const AppState& state, const http::Caller& caller, http::Request& request);

// The rows of this route group.
std::span<const http::Route> routes();

}  // namespace tovik::routes::dms
