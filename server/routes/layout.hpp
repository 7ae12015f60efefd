#pragma once

// The server rail's layout of a user: folders and the order of his servers in and around them.
//
//   GET /servers/layout   the stored layout
//   PUT /servers/layout   the whole rail, top to bottom: checked whole, then written in one
//                         transaction, then answered with the stored layout

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "server/base/app_state.hpp"
#include "server/http/message.hpp"
#include "server/http/route.hpp"
#include "shared/model/requests.hpp"
#include "shared/model/responses.hpp"

namespace tovik::db {
class Pool;
}

namespace tovik::routes::layout {

// The body of PUT /servers/layout: the whole rail, top to bottom.
using model::LayoutItem;
using model::PutLayoutRequest;

// GET /servers/layout
http::Response get_layout(const AppState& state, const http::Caller& caller, http::Request& request);
// PUT /servers/layout. Checks in order: 403 "Not a member of that server" / 400 "Server appears more
// than once in layout" per server as listed, then 403 "Folder not found" for a non-empty folder
// that is not the user's; 500 "Failed to save layout" when the write fails (nothing changes then).
http::Response put_layout(const AppState& state, const http::Caller& caller, http::Request& request);

// The user's folders and memberships in rail order; 500 "Database error".
std::expected<model::ServerLayout, http::Response> fetch_layout(db::Pool& pool, std::string_view user_id);

// The rows of this route group.
std::span<const http::Route> routes();

}  // namespace tovik::routes::layout
