#pragma once

#include "server/base/app_state.hpp"
#include "server/http/message.hpp"

namespace tovik::routes::categories {

// GET /servers/{server_id}/categories
http::Response list_categories(const AppState& state, http::Request& request);
// POST /servers/{server_id}/categories
http::Response create_category(const AppState& state, http::Request& request);
// PUT /servers/{server_id}/categories/reorder
http::Response reorder_category(const AppState& state, http::Request& request);
// PATCH /categories/{category_id}
http::Response update_category(const AppState& state, http::Request& request);
// DELETE /categories/{category_id}
http::Response delete_category(const AppState& state, http::Request& request);

}  // namespace tovik::routes::categories
