#pragma once

#include "server/base/app_state.hpp"
#include "server/http/message.hpp"

namespace tovik::routes::reports {

// POST /reports
http::Response create_report(const AppState& state, http::Request& request);
// GET /reports
http::Response list_reports(const AppState& state, http::Request& request);
// PATCH /reports/{id}
http::Response update_report_status(const AppState& state, http::Request& request);

}  // namespace tovik::routes::reports
