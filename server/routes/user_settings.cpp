/*
 * Reads and partly updates the caller's single row of settings. An update writes the row first,
 * then runs the side effects of the options the body names, and ends in the same read as the plain
 * GET, so both routes answer what the database holds. A side effect that fails is logged and
 * leaves the answer unchanged.
 */
#include "server/routes/user_settings.hpp"

#include <fmt/core.h>

#include <cstdio>
#include <string>

#include "server/auth/middleware.hpp"
#include "server/badges/engine.hpp"
#include "server/base/log.hpp"
#include "server/db/pool.hpp"
#include "server/http/extract.hpp"
#include "server/http/refusal.hpp"
#include "server/routes/dms.hpp"
#include "shared/model/responses.hpp"
#include "shared/model/ws_server.hpp"
#include "shared/time.hpp"

namespace tovik::routes::user_settings {
namespace {

db::Result<model::UserSettings> load_settings(db::Pool& pool, std::string_view user_id) {
  auto row = pool.query_optional<bool, bool, bool, bool>(
      "SELECT share_diagnostics, badges_enabled, game_activity_enabled, ai_bot_enabled FROM user_settings "
      "WHERE user_id = ?",
      user_id);
  if (!row) return std::unexpected(std::move(row.error()));
  // A user without a row gets the model's default values; reading does not create the row.
  if (!*row) return model::UserSettings{};
  const auto& [share, badges, game_activity, ai_bot] = **row;
  return model::UserSettings{share, badges, game_activity, ai_bot};
}

http::Response settings_answer(db::Pool& pool, std::string_view user_id) {
  auto settings = load_settings(pool, user_id);
  if (!settings) return http::database_error(settings.error().message);
  return http::json_response(200, *settings);
}

db::Result<std::int64_t> upsert_settings(db::Pool& pool, std::string_view user_id, const UpdateSettingsRequest& body,
                                         Timestamp now) {
  // A field left out of the body binds as NULL, and COALESCE then picks the column's default on
  // insert or its present value on update. A body with only badges_enabled = true stores 0, 1, 0,
  // 1 for a new user, and changes just that option and updated_at on an existing row. The four
  // options are bound twice, in column order, once for each half of the statement.
  return pool.execute(
      "INSERT INTO user_settings (user_id, share_diagnostics, badges_enabled, game_activity_enabled, ai_bot_enabled, "
      "updated_at) VALUES (?, COALESCE(?, 0), COALESCE(?, 0), COALESCE(?, 0), COALESCE(?, 1), ?) "
      "ON CONFLICT(user_id) DO UPDATE SET "
      "share_diagnostics = COALESCE(?, share_diagnostics), badges_enabled = COALESCE(?, badges_enabled), "
      "game_activity_enabled = COALESCE(?, game_activity_enabled), ai_bot_enabled = COALESCE(?, ai_bot_enabled), "
      "updated_at = excluded.updated_at",
      user_id, body.share_diagnostics, body.badges_enabled, body.game_activity_enabled, body.ai_bot_enabled,
      format_stored_timestamp(now), body.share_diagnostics, body.badges_enabled, body.game_activity_enabled,
      body.ai_bot_enabled);
}

// Switching the assistant off removes the caller's conversation with it for good.
void tear_down_assistant_conversation(const AppState& state, std::string_view user_id) {
  if (!dms::teardown_dm(state, user_id, dms::assistant_id)) {
    log::error("ai_bot opt-out DM teardown for {} failed: (500, {{\"error\":\"Database error\"}})", user_id);
  }
}

void backfill_badges(const AppState& state, std::string_view user_id) {
  // The backfill is given no user; user_id serves only the log line.
  if (auto granted = tovik::badges::backfill(*state.db, state.clock.wall()); !granted) {
    log::error("opt-in badge backfill for {} failed: {}", user_id, granted.error().message);
  }
}

}  // namespace

http::Response get_my_settings(const AppState& state, const http::Caller& caller, http::Request&) {
  return settings_answer(*state.db, caller.user_id);
}

http::Response update_my_settings(const AppState& state, const http::Caller& caller, http::Request& request) {
  auto body = http::read_json_body<UpdateSettingsRequest>(request);
  if (!body) return std::move(body.error());

  if (auto done = upsert_settings(*state.db, caller.user_id, *body, state.clock.wall()); !done) {
    return http::database_error(done.error().message);
  }
  // These fields are optional, so the comparison holds only for an option that is present with
  // that value. Writing !body->ai_bot_enabled instead would also remove the conversation when the
  // field is absent.
  if (body->ai_bot_enabled == false) tear_down_assistant_conversation(state, caller.user_id);
  if (body->badges_enabled == true) backfill_badges(state, caller.user_id);
  return settings_answer(*state.db, caller.user_id);
}

namespace {

// Only the read is marked for the io thread; the update, with its write and side effects, keeps
// the default.
const http::Route rows[] = {
    {.method = http::Method::get, .pattern = "/users/me/settings",
     .signed_in = &get_my_settings, .runs = http::Runs::io_thread},
    {.method = http::Method::put, .pattern = "/users/me/settings", .signed_in = &update_my_settings},
};

}  // namespace

std::span<const http::Route> routes() { return rows; }

}  // namespace tovik::routes::user_settings
