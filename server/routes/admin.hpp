#pragma once

// The operator's routes. POST /admin/announce posts release notes, once per version, into the
// announcement channel of every server that has one; it is authorised by the bearer token in
// ANNOUNCE_TOKEN, not by an account. POST /admin/bot-avatar sets or removes the built-in
// assistant's avatar, for the account whose username is REPORTS_ADMIN_USERNAME only. Both settings
// are read at every request; unset or empty means nobody is authorised.

#include <optional>
#include <span>
#include <string>

#include "server/base/app_state.hpp"
#include "server/http/message.hpp"
#include "server/http/route.hpp"

namespace tovik::routes::admin {

// Whether an "Authorization" header value (or its absence) is "Bearer " and ANNOUNCE_TOKEN, the
// token compared in constant time.
bool verify_announce_token(const std::string* authorization);

// POST /admin/announce
http::Response announce(const AppState& state, http::Request& request);
// POST /admin/bot-avatar
http::Response set_bot_avatar(const AppState& state, const http::Caller& caller, http::Request& request);

// The rows of this route group.
std::span<const http::Route> routes();

}  // namespace tovik::routes::admin
