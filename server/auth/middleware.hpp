#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "server/base/app_state.hpp"
#include "server/http/message.hpp"
#include "server/http/route.hpp"

namespace tovik::auth {

// The authenticated caller of a request; the username is the one carried in the token.
using AuthUser = http::Caller;

// Resolves the caller from the "Authorization: Bearer <token>" header. Needs only the request head;
// the service calls it for every signed-in route before the path, query and body are read. Rejections are complete answers:
// 401 {"error": ...} for a missing, malformed, invalid, expired or revoked token or an unknown user,
// 500 {"error": "Database error"} when the token version cannot be read.
std::expected<AuthUser, http::Response> authenticate(const AppState& state, const http::Request& request);

// The token part of authenticate: validates the token and checks its version against the user's row
// (remembered in state.token_versions when there is one).
std::expected<AuthUser, http::Response> authenticate_token(const AppState& state, std::string_view token);

}  // namespace tovik::auth
