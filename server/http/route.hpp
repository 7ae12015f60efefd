#pragma once

// Routes are declared beside their handlers. Each route module (one file per route group) writes
// its handlers and, at the end of the file, its rows, and exports them; start-up joins the modules'
// rows into the route table (server/app/route_table.cpp). A new route is one handler and one row:
//
//   // server/routes/widgets.hpp
//   // GET /servers/{server_id}/widgets/{widget_id}
//   http::Response get_widget(const AppState& state, const http::Caller& caller, http::Request& request);
//   std::span<const http::Route> routes();
//
//   // server/routes/widgets.cpp
//   http::Response get_widget(const AppState& state, const http::Caller& caller, http::Request& request) {
//     const std::string& server_id = http::server_param(request);           // path
//     const std::string& widget_id = request.param("widget_id");
//     auto query = http::read_query<WidgetQuery>(request);                   // query
//     if (!query) return std::move(query.error());
//     auto body = http::read_json_body<model::WidgetRequest>(request);      // body, always last
//     if (!body) return std::move(body.error());
//     if (auto allowed = db::require_permission(*state.db, caller.user_id, server_id, db::MANAGE_SERVER);
//         !allowed)
//       return http::refusal_response(allowed.error());                      // checks, then the write
//     ...
//   }
//
//   namespace {
//   const http::Route rows[] = {
//       {.route = model::route("widgets.get"), .signed_in = &get_widget,
//        .runs = http::Runs::io_thread},                                      // reads only
//       {.route = model::route("widgets.redeem"), .open = &redeem_widget, .sign_in_limit = true},
//   };
//   }  // namespace
//   std::span<const http::Route> routes() { return rows; }
//
// A row's method, path, and whether its caller is signed in are those of its route's description
// in shared/model/routes.hpp (one entry per route, which the web client's call table is written
// from); the route table copies the method and the path into the row. Rows without a description
// (the tests' own) set `.method` and `.pattern` themselves.
//
// A row sets exactly one handler:
// - `.signed_in`: the caller must be signed in. The service authenticates the request first (its
//   refusal answered through refusal_response: 401, or 500 "Database error") and hands the handler
//   the caller.
// - `.open`: anybody may call; a handler that wants to know who calls reads the headers itself.
// The service then decodes the path parameters (400 "Invalid URL: ..." for one that is not UTF-8)
// and calls the handler, which reads its query and its body in that order. The order of checks is
// thus always caller, path, query, body. Handlers read path parameters by their name in the
// pattern; start-up refuses a pattern whose parameters are malformed or repeated, and asking for a
// name the pattern does not have is a fault of the handler (it answers 500 and is logged).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "server/http/message.hpp"
#include "shared/model/routes.hpp"

namespace tovik {
struct AppState;
}

namespace tovik::http {

// The signed-in caller of a request; the username is the one carried in the access token.
struct Caller {
  std::string user_id;
  std::string username;
};

using OpenHandler = Response (*)(const AppState& state, Request& request);
using SignedInHandler = Response (*)(const AppState& state, const Caller& caller, Request& request);

inline constexpr std::size_t default_body_limit = 26'214'400;

// Where a row's handler (with its caller check) runs.
enum class Runs : std::uint8_t {
  // The blocking pool: anything that may wait long (writes, which wait for the disk; outbound
  // requests; files). The safe choice, and so the default.
  blocking,
  // The connection's own I/O thread, skipping the hand-off to the pool: for handlers that only read
  // the database. It runs there only when a database connection is free at once, else on the
  // blocking pool; a write it attempts there fails (500) instead of waiting.
  io_thread,
  // The few threads kept for password and code hashing (memory-hard and slow), so sign-ins never
  // take every handler thread.
  hashing,
  // The threads kept for calls to outside hosts (link previews, the image proxy, GIF search, the
  // assistant relay, sign-in providers), bounded by their caps (server/base/outside_calls.hpp), so
  // hosts that answer slowly or never hold none of the threads that serve the database.
  outside,
};

struct Route {
  Method method = Method::get;
  std::string_view pattern = {};        // relative to "/api/v1"; "{name}" matches one non-empty segment
  const model::RouteSpec* route = nullptr;  // the description the method and the pattern come from
  SignedInHandler signed_in = nullptr;  // set this one when the caller must be signed in,
  OpenHandler open = nullptr;           // or this one when anybody may call
  bool sign_in_limit = false;           // counted by the sign-in rate limit as well as the general one
  std::size_t body_limit = default_body_limit;  // largest body an input may read
  bool websocket = false;               // a valid upgrade request is handed to the gateway
  Runs runs = Runs::blocking;           // where the handler runs

  bool requires_caller() const { return signed_in != nullptr; }
};

// The row with the method and the pattern of its description. Throws std::invalid_argument for a
// row that names a description and sets its own pattern too, or whose handler kind (signed-in or
// open) is not the described one.
Route with_description(const Route& row);

}  // namespace tovik::http
