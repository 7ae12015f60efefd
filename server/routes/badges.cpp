/*
 * Answers badge queries with two read-only handlers over the badge engine, one for the caller and
 * one for a user named in the path. A handler asks the engine step by step, turns the first failed
 * read into a database error answer, and sends its response only once the reads it needs have
 * succeeded. The route table at the end binds both handlers to their paths.
 */
#include "server/routes/badges.hpp"

#include "server/badges/engine.hpp"
#include "server/http/extract.hpp"
#include "server/http/refusal.hpp"
#include "shared/model/responses.hpp"

namespace tovik::routes::badge_routes {

namespace engine = tovik::badges;

http::Response my_badges(const AppState& state, const http::Caller& caller, http::Request&) {
  auto items = engine::read_badges(*state.db, caller.user_id);
  if (!items) return http::database_error(items.error().message);
  auto bugs = engine::bug_report_count(*state.db, caller.user_id);
  if (!bugs) return http::database_error(bugs.error().message);
  auto seconds = engine::stream_seconds(*state.db, caller.user_id);
  if (!seconds) return http::database_error(seconds.error().message);
  return http::json_response(200, model::BadgesResponse{std::move(*items), model::BadgeProgress{*bugs, *seconds}});
}

// Another user's badges show only while that user has them switched on; a setting that cannot be
// read counts as off.
http::Response user_badges_public(const AppState& state, const http::Caller&, http::Request& request) {
  const std::string& user_id = request.param("user_id");
  model::BadgesResponse answer;
  if (engine::badges_enabled(*state.db, user_id)) {
    auto read = engine::read_badges(*state.db, user_id);
    if (!read) return http::database_error(read.error().message);
    answer.badges = std::move(*read);
  }
  // With the setting off this still answers 200, with the response left at its defaults. The
  // progress numbers are not filled in for another user in either case.
  return http::json_response(200, answer);
}

namespace {

const http::Route rows[] = {
    {.method = http::Method::get, .pattern = "/users/me/badges",
     .signed_in = &my_badges, .runs = http::Runs::io_thread},
    {.method = http::Method::get, .pattern = "/users/{user_id}/badges",
     .signed_in = &user_badges_public, .runs = http::Runs::io_thread},
};

}  // namespace

std::span<const http::Route> routes() { return rows; }

}  // namespace tovik::routes::badge_routes
