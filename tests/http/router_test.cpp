/*
 * Runs the application's real route table through the Router and checks which row each method and
 * path reaches. Some tests walk the whole table to hold its rows to their descriptions, caller
 * rules and limits; others pin single paths where literals, parameters and methods compete.
 * Matching yields raw parameters, and decode_path_params then turns them into named values on the
 * request or into a refusal.
 */
#include "server/http/router.hpp"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>

#include "server/app/route_table.hpp"
#include "server/http/extract.hpp"

namespace tovik::http {
namespace {

using Kind = RouteMatch::Kind;

// The pattern with every "{name}" replaced by a value no literal segment uses.
std::string sample_path(std::string_view pattern) {
  std::string out;
  std::size_t i = 0;
  while (i < pattern.size()) {
    if (pattern[i] == '{') {
      out += "v42";
      // Every opening brace needs its closing one: without it find gives npos, the sum wraps to 0
      // and the loop starts over.
      i = pattern.find('}', i) + 1;
    } else {
      out.push_back(pattern[i++]);
    }
  }
  return out;
}

class RouterTest : public ::testing::Test {
 protected:
  Router router{routes::route_table()};

  // Unknown path and wrong method both become nullptr here, so tests that must tell them apart
  // call router.match directly.
  const http::Route* found(Method method, std::string_view path) const {
    auto match = router.match(method, path);
    return match.kind == Kind::found ? match.route : nullptr;
  }
};

TEST_F(RouterTest, EveryRouteOfTheTableIsReachedByItsOwnPath) {
  // The count is fixed on purpose of the check, so adding or removing a route means updating it.
  ASSERT_EQ(routes::route_table().size(), 125u);
  for (const auto& route : routes::route_table()) {
    const http::Route* match = found(route.method, sample_path(route.pattern));
    // Comparing addresses, not patterns, shows that no other row takes the path first. It needs
    // route_table() to return the same stored rows on each call.
    EXPECT_EQ(match, &route) << method_name(route.method) << " " << route.pattern;
  }
}

TEST(RouteTable, EveryRowTakesItsMethodAndPathFromItsOwnDescription) {
  // No description may be used twice, and the final count must equal route_count, so together the
  // checks pair rows and descriptions one to one.
  std::set<const model::RouteSpec*> described;
  for (const auto& route : routes::route_table()) {
    ASSERT_NE(route.route, nullptr) << route.pattern;
    EXPECT_TRUE(described.insert(route.route).second) << "two rows for " << route.route->name;
    EXPECT_EQ(method_name(route.method), model::method_text(route.route->method)) << route.route->name;
    EXPECT_EQ(route.pattern, route.route->path) << route.route->name;
  }
  EXPECT_EQ(described.size(), model::route_count);
}

TEST(RouteTable, ARowThatDisagreesWithItsDescriptionIsRefused) {
  struct Case {
    http::Route row;
    std::string error;
  };
  // The rows cover an open handler on a signed-in route, the reverse, and a pattern set beside the
  // description's own. The unary plus turns each lambda into a plain function pointer.
  const Case cases[] = {
      {{.route = model::route("auth.me"), .open = +[](const AppState&, Request&) { return Response{}; }},
       "route \"auth.me\" is described as signed-in but its row sets an open handler"},
      {{.route = model::route("auth.login"),
        .signed_in = +[](const AppState&, const Caller&, Request&) { return Response{}; }},
       "route \"auth.login\" is described as open but its row sets a signed-in handler"},
      {{.pattern = "/auth/me2", .route = model::route("auth.me"),
        .signed_in = +[](const AppState&, const Caller&, Request&) { return Response{}; }},
       "route \"auth.me\" sets a pattern of its own besides its description's"},
  };
  for (const auto& c : cases) {
    try {
      (void)with_description(c.row);
      // Reached only when nothing was thrown, which would otherwise pass unnoticed.
      ADD_FAILURE() << "accepted " << c.error;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(e.what(), c.error);
    }
  }
}

// Route groups name the server {id} or {server_id}; handlers read it through server_param either way.
TEST_F(RouterTest, EveryRouteUnderAServerGivesItsServerParameter) {
  int server_routes = 0;
  for (const auto& route : routes::route_table()) {
    if (!route.pattern.starts_with("/servers/{")) continue;
    ++server_routes;
    Request request;
    // Swaps the sample value for one that needs decoding: "/servers/v42/members" loses its first
    // 12 characters and becomes "/servers/the%20server/members".
    request.path = "/servers/the%20server" + sample_path(route.pattern).substr(std::string_view("/servers/v42").size());
    auto match = router.match(route.method, request.path);
    ASSERT_EQ(match.route, &route) << route.pattern;
    // decode_path_params returns a refusal or nothing, so false means success.
    ASSERT_FALSE(decode_path_params(match, request)) << route.pattern;
    EXPECT_EQ(server_param(request), "the server") << route.pattern;
  }
  // Without this the test would also pass if the filter above skipped every row.
  EXPECT_GT(server_routes, 0);

  // With neither id nor server_id among the parameters, server_param throws instead of returning
  // an empty name.
  Request report;
  report.params.push_back({"report_id", "r"});
  EXPECT_THROW(server_param(report), std::logic_error);
}

TEST(RouteTable, RowsDeclareCallerLimitsAndBodyLimits) {
  // The complete list of routes that need no signed-in caller. A row missing here must require
  // one, so a new open route has to be added by hand.
  const std::set<std::string> open = {
      "POST /auth/register", "POST /auth/login", "POST /auth/refresh", "DELETE /auth/refresh", "POST /auth/request-reset", "POST /auth/reset-password",
      "GET /auth/oauth/{provider}", "GET /auth/oauth/google/callback", "GET /auth/oauth/github/callback",
      "GET /auth/oauth/steam/callback", "POST /auth/oauth/exchange", "POST /auth/2fa/verify",
      "GET /invites/{code}/public-preview", "GET /images/{folder}/{name}", "GET /ai/attested/config",
      "GET /update.json", "POST /admin/announce",
      "GET /ws",
  };
  std::size_t open_rows = 0;
  std::size_t sign_in_rows = 0;
  for (const auto& route : routes::route_table()) {
    const std::string name = std::string(method_name(route.method)) + " " + std::string(route.pattern);
    const bool is_open = open.contains(name);
    // Adds 0 or 1. The total is compared with the list's size below, so an entry that no longer
    // matches a row is noticed.
    open_rows += is_open;
    EXPECT_EQ(route.requires_caller(), !is_open) << name;
    EXPECT_EQ(route.open != nullptr, is_open) << name;
    // Holds in both directions: every route under /auth/ has the sign-in limit and no other route
    // does.
    EXPECT_EQ(route.sign_in_limit, route.pattern.starts_with("/auth/")) << name;
    sign_in_rows += route.sign_in_limit;
    EXPECT_EQ(route.websocket, name == "GET /ws") << name;
    // 2 MiB for the soundboard, 64 KiB for link previews and 25 MiB for everything else. The
    // method plays no part, so all rows with the soundboard pattern share its limit.
    const std::size_t limit = route.pattern == "/servers/{id}/soundboard" ? 2'097'152u
                              : route.pattern == "/link-preview"          ? 65'536u
                                                                          : 26'214'400u;
    EXPECT_EQ(route.body_limit, limit) << name;
  }
  EXPECT_EQ(open_rows, open.size());
  EXPECT_EQ(sign_in_rows, 23u);
}

TEST_F(RouterTest, LiteralSegmentsWinOverParameters) {
  struct Case {
    Method method;
    const char* path;
    const char* pattern;
  };
  // The choice is made at each segment, not just the first: "members/me" goes to the literal row,
  // while "members/someone" falls to {user_id}.
  const Case cases[] = {
      {Method::put, "/servers/reorder", "/servers/reorder"},
      {Method::get, "/servers/layout", "/servers/layout"},
      {Method::post, "/servers/join", "/servers/join"},
      {Method::del, "/servers/abc/members/me", "/servers/{id}/members/me"},
      {Method::del, "/servers/abc/members/someone", "/servers/{id}/members/{user_id}"},
      {Method::get, "/users/me/badges", "/users/me/badges"},
      {Method::get, "/users/u1/badges", "/users/{user_id}/badges"},
      {Method::post, "/friends/request", "/friends/request"},
      {Method::get, "/friends/pending", "/friends/pending"},
      {Method::post, "/auth/oauth/exchange", "/auth/oauth/exchange"},
      {Method::get, "/auth/oauth/google", "/auth/oauth/{provider}"},
      {Method::get, "/servers/s1/channels", "/servers/{server_id}/channels"},
      {Method::get, "/servers/s1/members", "/servers/{id}/members"},
  };
  for (const auto& c : cases) {
    const http::Route* match = found(c.method, c.path);
    ASSERT_NE(match, nullptr) << c.path;
    EXPECT_EQ(match->pattern, c.pattern) << c.path;
  }
}

TEST_F(RouterTest, ParametersArePassedInPatternOrder) {
  auto match = router.match(Method::put, "/channels/c1/messages/m2/reactions/%F0%9F%91%8D");
  ASSERT_EQ(match.kind, Kind::found);
  ASSERT_EQ(match.raw_params.size(), 3u);
  EXPECT_EQ(match.raw_params[0], "c1");
  EXPECT_EQ(match.raw_params[1], "m2");
  // Still percent-encoded, since matching works on the raw path and decoding is a later step.
  EXPECT_EQ(match.raw_params[2], "%F0%9F%91%8D");
}

TEST_F(RouterTest, AMatchedPathWithoutTheMethodIsNotAllowedAndDoesNotFallThrough) {
  // "/servers/reorder" exists for PUT only; PATCH must not reach PATCH "/servers/{id}".
  EXPECT_EQ(router.match(Method::patch, "/servers/reorder").kind, Kind::method_not_allowed);
  EXPECT_EQ(router.match(Method::get, "/friends/request").kind, Kind::method_not_allowed);
  EXPECT_EQ(router.match(Method::post, "/update.json").kind, Kind::method_not_allowed);
  // A method the router does not know still gets method_not_allowed on a known path, not
  // not_found.
  EXPECT_EQ(router.match(Method::other, "/servers").kind, Kind::method_not_allowed);
}

TEST_F(RouterTest, UnknownPathsAreNotFound) {
  // An empty segment never fills a parameter, so "/servers/" and "/servers//members" match
  // nothing. A path that is only the beginning of longer routes, such as "/auth/oauth", is unknown
  // too.
  for (const char* path : {"", "/", "/servers/", "/nothing", "/servers/a/b/c/d/e", "//servers", "/servers//members",
                           "servers", "/auth", "/auth/oauth"}) {
    auto match = router.match(Method::get, path);
    EXPECT_EQ(match.kind, Kind::not_found) << path;
    // Values picked up on the way to a dead end must not be left in the result.
    EXPECT_TRUE(match.raw_params.empty()) << path;
  }
}

TEST_F(RouterTest, HeadIsServedByTheGetRoute) {
  const http::Route* match = found(Method::head, "/servers");
  ASSERT_NE(match, nullptr);
  // The row returned is the GET one, so its method differs from the method asked for.
  EXPECT_EQ(match->method, Method::get);
  // This path has no GET row to stand in for HEAD.
  EXPECT_EQ(router.match(Method::head, "/auth/login").kind, Kind::method_not_allowed);
}

// "layout" is a literal under /servers but has nothing below it, so the search must go back and
// take it as the {id}. This differs from a fully matched path that lacks the method, where the
// search stops.
TEST_F(RouterTest, LiteralWithoutContinuationBacktracksToTheParameter) {
  const http::Route* match = found(Method::get, "/servers/layout/members");
  ASSERT_NE(match, nullptr);
  EXPECT_EQ(match->pattern, "/servers/{id}/members");
}

TEST_F(RouterTest, PathParametersAreDecodedOrRefusedAsInvalidUrl) {
  Request request;
  request.path = "/servers/a%20b/invites/%E2%9C%93";
  auto match = router.match(Method::del, request.path);
  ASSERT_EQ(match.kind, Kind::found);
  EXPECT_FALSE(decode_path_params(match, request));
  EXPECT_EQ(request.param("id"), "a b");
  EXPECT_EQ(request.param("invite_id"), "\xE2\x9C\x93");
  ASSERT_EQ(request.params.size(), 2u);
  EXPECT_EQ(request.params[0].name, "id");

  // %FF decodes to a byte that is not valid UTF-8. The first parameter is fine, so the message
  // must name the second.
  request.path = "/servers/ok/invites/%FF";
  match = router.match(Method::del, request.path);
  auto refused = decode_path_params(match, request);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400u);
  EXPECT_EQ(refused->body, "Invalid URL: Invalid UTF-8 in `invite_id`");
  EXPECT_EQ(*refused->headers.find("content-type"), "text/plain; charset=utf-8");
}

}  // namespace
}  // namespace tovik::http
