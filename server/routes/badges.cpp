#include "server/routes/badges.hpp"

#include "server/badges/engine.hpp"
#include "server/http/refusal.hpp"
#include "shared/json/writer.hpp"

namespace tovik::routes::badges {
namespace {

namespace engine = tovik::badges;

void write_badges(json::Writer& writer, const std::vector<engine::BadgeItem>& items) {
  writer.plain_key("badges");
  writer.begin_array();
  for (const auto& item : items) {
    writer.begin_object();
    writer.plain_key_string("badge_id", item.badge_id);
    writer.plain_key("tier");
    writer.integer(item.tier);
    writer.plain_key_string("granted_at", item.granted_at);
    writer.end_object();
  }
  writer.end_array();
}

}  // namespace

http::Response my_badges(const AppState& state, const http::Caller& caller, http::Request&) {
  auto items = engine::read_badges(*state.db, caller.user_id);
  if (!items) return http::database_error(items.error().message);
  auto bugs = engine::bug_report_count(*state.db, caller.user_id);
  if (!bugs) return http::database_error(bugs.error().message);
  auto seconds = engine::stream_seconds(*state.db, caller.user_id);
  if (!seconds) return http::database_error(seconds.error().message);

  std::string out;
  json::Writer writer(out);
  writer.begin_object();
  write_badges(writer, *items);
  writer.plain_key("progress");
  writer.begin_object();
  writer.plain_key("bug_reports");
  writer.integer(*bugs);
  writer.plain_key("stream_seconds");
  writer.integer(*seconds);
  writer.end_object();
  writer.end_object();
  return http::json_text(200, std::move(out));
}

// Another user's badges show only while that user has them switched on; a setting that cannot be
// read counts as off.
http::Response user_badges_public(const AppState& state, const http::Caller&, http::Request& request) {
  const std::string& user_id = request.param("user_id");
  std::vector<engine::BadgeItem> items;
  if (engine::badges_enabled(*state.db, user_id)) {
    auto read = engine::read_badges(*state.db, user_id);
    if (!read) return http::database_error(read.error().message);
    items = std::move(*read);
  }
  std::string out;
  json::Writer writer(out);
  writer.begin_object();
  write_badges(writer, items);
  writer.end_object();
  return http::json_text(200, std::move(out));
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

}  // namespace tovik::routes::badges
