#pragma once

#include <span>

#include "server/base/app_state.hpp"
#include "server/http/message.hpp"
#include "server/http/route.hpp"

namespace tovik::routes::roles {

// GET /servers/{id}/roles
http::Response list_roles(const AppState& state, const http::Caller& caller, http::Request& request);
// POST /servers/{id}/roles
http::Response create_role(const AppState& state, const http::Caller& caller, http::Request& request);
// PATCH /roles/{role_id}
http::Response update_role(const AppState& state, const http::Caller& caller, http::Request& request);
// DELETE /roles/{role_id}
http::Response delete_role(const AppState& state, const http::Caller& caller, http::Request& request);
// PUT /servers/{id}/roles/reorder
http::Response reorder_roles(const AppState& state, const http::Caller& caller, http::Request& request);

// The rows of this route group.
std::span<const http::Route> routes();

}  // namespace tovik::routes::roles
