#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "server/base/app_state.hpp"
#include "server/base/refusal.hpp"
#include "server/http/message.hpp"
#include "server/http/route.hpp"

namespace tovik::auth {

// The authenticated caller of a request; the username is the one carried in the token.
using AuthUser = http::Caller;

// Resolves the caller from the "Authorization: Bearer <token>" header. Needs only the request head;
// the service calls it for every signed-in route before the path, query and body are read and
// answers its refusal through http::refusal_response:
//
//   auto caller = auth::authenticate(state, request);
//   if (!caller) return http::refusal_response(caller.error());
//
// Refusals, in the order checked: unauthorized "Missing authorization header" (none, or not visible
// ASCII), "Invalid authorization format" (no "Bearer "), then those of authenticate_token.
std::expected<AuthUser, Refusal> authenticate(const AppState& state, const http::Request& request);

// The token part of authenticate: validates the token and checks its version against the user's row
// (remembered in state.remembered_users when there is one). Refusals: unauthorized "Invalid or expired
// token", "User not found", "Token has been revoked. Please log in again."; failed "Database error"
// when the token version cannot be read (logged once).
std::expected<AuthUser, Refusal> authenticate_token(const AppState& state, std::string_view token);

}  // namespace tovik::auth
