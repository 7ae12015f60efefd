#include "server/routes/user_settings.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "server/auth/middleware.hpp"
#include "server/badges/engine.hpp"
#include "server/db/pool.hpp"
#include "server/http/extract.hpp"
#include "server/base/storage.hpp"
#include "server/ws/broker.hpp"
#include "shared/json/writer.hpp"
#include "shared/model/ws_server.hpp"
#include "shared/time.hpp"

namespace tovik::routes::user_settings {
namespace {

constexpr std::string_view assistant_id = "system-tovik";

struct Settings {
  bool share_diagnostics = false;
  bool badges_enabled = false;
  bool game_activity_enabled = false;
  bool ai_bot_enabled = true;
};

http::Response database_error() { return http::json_error(500, "Database error"); }

db::Result<Settings> load_settings(db::Pool& pool, std::string_view user_id) {
  auto row = pool.query_optional<bool, bool, bool, bool>(
      "SELECT share_diagnostics, badges_enabled, game_activity_enabled, ai_bot_enabled FROM user_settings "
      "WHERE user_id = ?",
      user_id);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return Settings{};
  const auto& [share, badges, game_activity, ai_bot] = **row;
  return Settings{share, badges, game_activity, ai_bot};
}

http::Response settings_answer(db::Pool& pool, std::string_view user_id) {
  auto settings = load_settings(pool, user_id);
  if (!settings) return database_error();
  return http::json_response(200, json::Object()
                                      .set("ai_bot_enabled", settings->ai_bot_enabled)
                                      .set("badges_enabled", settings->badges_enabled)
                                      .set("game_activity_enabled", settings->game_activity_enabled)
                                      .set("share_diagnostics", settings->share_diagnostics));
}

db::Result<std::int64_t> upsert_settings(db::Pool& pool, std::string_view user_id, const UpdateSettingsRequest& body) {
  return pool.execute(
      "INSERT INTO user_settings (user_id, share_diagnostics, badges_enabled, game_activity_enabled, ai_bot_enabled, "
      "updated_at) VALUES (?, COALESCE(?, 0), COALESCE(?, 0), COALESCE(?, 0), COALESCE(?, 1), ?) "
      "ON CONFLICT(user_id) DO UPDATE SET "
      "share_diagnostics = COALESCE(?, share_diagnostics), badges_enabled = COALESCE(?, badges_enabled), "
      "game_activity_enabled = COALESCE(?, game_activity_enabled), ai_bot_enabled = COALESCE(?, ai_bot_enabled), "
      "updated_at = excluded.updated_at",
      user_id, body.share_diagnostics, body.badges_enabled, body.game_activity_enabled, body.ai_bot_enabled,
      format_stored_timestamp(now()), body.share_diagnostics, body.badges_enabled, body.game_activity_enabled,
      body.ai_bot_enabled);
}

struct RemovedConversation {
  std::string id;
  std::vector<std::string> attachment_ids;
};

// Deletes the caller's conversation with the assistant and its content in one transaction.
db::Result<std::optional<RemovedConversation>> delete_assistant_conversation(db::Pool& pool,
                                                                              std::string_view user_id) {
  const std::string_view user1 = std::min(user_id, assistant_id);
  const std::string_view user2 = std::max(user_id, assistant_id);
  auto tx = db::begin_immediate(pool);
  if (!tx) return std::unexpected(std::move(tx.error()));
  db::Connection& conn = tx->conn();
  auto found = conn.query_optional<std::string>("SELECT id FROM dm_channels WHERE user1_id = ? AND user2_id = ?",
                                                user1, user2);
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) {
    if (auto done = tx->commit(); !done) return std::unexpected(std::move(done.error()));
    return std::optional<RemovedConversation>{};
  }
  RemovedConversation removed{std::move(**found), {}};
  auto attachments = conn.query_all<std::string>("SELECT id FROM attachments WHERE channel_id = ?", removed.id);
  if (!attachments) return std::unexpected(std::move(attachments.error()));
  removed.attachment_ids = std::move(*attachments);
  for (std::string_view statement : {"DELETE FROM attachments WHERE channel_id = ?",
                                     "DELETE FROM reactions WHERE channel_id = ?",
                                     "DELETE FROM pinned_messages WHERE channel_id = ?",
                                     "DELETE FROM messages WHERE channel_id = ?", "DELETE FROM dm_channels WHERE id = ?"}) {
    if (auto deleted = conn.execute(statement, removed.id); !deleted) return std::unexpected(std::move(deleted.error()));
  }
  if (auto done = tx->commit(); !done) return std::unexpected(std::move(done.error()));
  return std::optional<RemovedConversation>{std::move(removed)};
}

void remove_attachment_bytes(const AppState& state, const std::vector<std::string>& attachment_ids) {
  for (const std::string& id : attachment_ids) {
    if (state.storage) {
      if (auto deleted = state.storage->delete_attachment(id); !deleted) {
        fmt::print(stderr, "failed to delete S3 attachment {}: {}\n", id, deleted.error());
      }
    } else if (auto removed = uploads::remove_file(state.uploads_dir, id); !removed) {
      fmt::print(stderr, "failed to delete local attachment {}/{}: {}\n", state.uploads_dir, id, removed.error());
    }
  }
}

void tell_conversation_removed(const AppState& state, std::string_view user_id, const std::string& conversation_id) {
  ws::ConnectionBroker& broker = *state.broker;
  broker.unsubscribe(conversation_id, user_id);
  broker.unsubscribe(conversation_id, assistant_id);
  if (broker.remove_dm_call(conversation_id)) {
    const model::WsServerMessage ended{model::ws_server::DmCallEnded{conversation_id}};
    broker.send_to_user(user_id, ended);
    broker.send_to_user(assistant_id, ended);
  }
  const model::WsServerMessage removed{model::ws_server::DmChannelRemoved{conversation_id}};
  broker.send_to_user(user_id, removed);
  broker.send_to_user(assistant_id, removed);
}

// Switching the assistant off removes the caller's conversation with it for good.
void tear_down_assistant_conversation(const AppState& state, std::string_view user_id) {
  db::Pool& pool = *state.db;
  auto markers = pool.execute(
      "DELETE FROM read_markers WHERE user_id = ? AND channel_id IN (SELECT id FROM dm_channels WHERE "
      "(user1_id = ? AND user2_id = ?) OR (user1_id = ? AND user2_id = ?))",
      user_id, user_id, assistant_id, assistant_id, user_id);
  if (!markers) {
    fmt::print(stderr, "ai_bot opt-out read_markers cleanup for {} failed: {}\n", user_id, markers.error().message);
  }
  auto removed = delete_assistant_conversation(pool, user_id);
  if (!removed) {
    fmt::print(stderr, "ai_bot opt-out DM teardown for {} failed: (500, {{\"error\":\"Database error\"}})\n", user_id);
    return;
  }
  if (!*removed) return;
  remove_attachment_bytes(state, (*removed)->attachment_ids);
  if (state.broker) tell_conversation_removed(state, user_id, (*removed)->id);
}

void backfill_badges(const AppState& state, std::string_view user_id) {
  if (auto granted = tovik::badges::backfill(*state.db); !granted) {
    fmt::print(stderr, "opt-in badge backfill for {} failed: {}\n", user_id, granted.error().message);
  }
}

}  // namespace

http::Response get_my_settings(const AppState& state, const http::Caller& caller, http::Request& request) {
  return settings_answer(*state.db, caller.user_id);
}

http::Response update_my_settings(const AppState& state, const http::Caller& caller, http::Request& request) {
  auto body = http::read_json_body<UpdateSettingsRequest>(request);
  if (!body) return std::move(body.error());

  if (!upsert_settings(*state.db, caller.user_id, *body)) return database_error();
  if (body->ai_bot_enabled == false) tear_down_assistant_conversation(state, caller.user_id);
  if (body->badges_enabled == true) backfill_badges(state, caller.user_id);
  return settings_answer(*state.db, caller.user_id);
}

namespace {

const http::Route rows[] = {
    {.method = http::Method::get, .pattern = "/users/me/settings", .signed_in = &get_my_settings},
    {.method = http::Method::put, .pattern = "/users/me/settings", .signed_in = &update_my_settings},
};

}  // namespace

std::span<const http::Route> routes() { return rows; }

}  // namespace tovik::routes::user_settings
