#pragma once

#include <span>

#include "server/base/app_state.hpp"
#include "server/http/message.hpp"
#include "server/http/route.hpp"

namespace tovik::routes::categories {

// GET /servers/{server_id}/categories
http::Response list_categories(const AppState& state, const http::Caller& caller, http::Request& request);
// POST /servers/{server_id}/categories
http::Response create_category(const AppState& state, const http::Caller& caller, http::Request& request);
// PUT /servers/{server_id}/categories/reorder
http::Response reorder_category(const AppState& state, const http::Caller& caller, http::Request& request);
// PATCH /categories/{category_id}
http::Response update_category(const AppState& state, const http::Caller& caller, http::Request& request);
// DELETE /categories/{category_id}
http::Response delete_category(const AppState& state, const http::Caller& caller, http::Request& request);

// The rows of this route group.
std::span<const http::Route> routes();

}  // namespace tovik::routes::categories
