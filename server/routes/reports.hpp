#pragma once

#include <span>

#include "server/base/app_state.hpp"
#include "server/http/message.hpp"
#include "server/http/route.hpp"

namespace tovik::routes::reports {

// POST /reports
http::Response create_report(const AppState& state, const http::Caller& caller, http::Request& request);
// GET /reports
http::Response list_reports(const AppState& state, const http::Caller& caller, http::Request& request);
// PATCH /reports/{id}
http::Response update_report_status(const AppState& state, const http::Caller& caller, http::Request& request);

// The rows of this route group.
std::span<const http::Route> routes();

}  // namespace tovik::routes::reports
