#include "server/routes/stream_presence.hpp"

#include <optional>
#include <string>
#include <utility>

#include "server/base/text.hpp"
#include "server/db/permissions.hpp"
#include "server/db/pool.hpp"
#include "server/http/extract.hpp"
#include "server/http/refusal.hpp"
#include "server/routes/voice.hpp"
#include "server/ws/visibility_sync.hpp"
#include "shared/model/requests.hpp"
#include "shared/model/ws_server.hpp"
#include "shared/time.hpp"

namespace tovik::routes::stream_presence {

namespace {

constexpr std::string_view upsert_stream_sql =
    "INSERT INTO stream_states\n"
    "(user_id, server_id, channel_id, started_at, source_title, source_app, share_mode)\n"
    "VALUES (?, ?, ?, ?, ?, ?, ?)\n"
    "ON CONFLICT(user_id) DO UPDATE SET\n"
    "server_id = excluded.server_id,\n"
    "channel_id = excluded.channel_id,\n"
    "started_at = CASE\n"
    "WHEN stream_states.channel_id = excluded.channel_id\n"
    "THEN stream_states.started_at ELSE excluded.started_at END,\n"
    "source_title = excluded.source_title,\n"
    "source_app = excluded.source_app,\n"
    "share_mode = excluded.share_mode";

http::Response err(unsigned status, std::string_view message) { return http::json_error(status, message); }

std::optional<std::string> cut(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string(text::truncate_chars(*text, source_text_max_chars));
}

}  // namespace

http::Response create(const AppState& state, const http::Caller& caller, http::Request& request) {
  auto body = http::read_json_body<model::StreamPresenceRequest>(request);
  if (!body) return std::move(body.error());
  auto& pool = *state.db;
  const std::string& channel_id = body->channel_id;

  const auto server = voice::find_member_voice_channel(pool, channel_id, caller.user_id);
  if (!server) return http::database_error(server.error().message);
  if (!*server) return err(403, "Not authorized for this channel");
  const std::string& server_id = **server;
  if (auto viewed = db::require_channel_permission(pool, caller.user_id, server_id, channel_id, db::VIEW_CHANNEL);
      !viewed) {
    return http::refusal_response(viewed.error());
  }
  const auto in_voice = pool.query_one<std::int64_t>(
      "SELECT COUNT(*) FROM voice_states WHERE user_id = ? AND channel_id = ?", caller.user_id, channel_id);
  if (!in_voice) return http::database_error(in_voice.error().message);
  if (*in_voice == 0) return err(403, "Join the voice channel before sharing");

  model::StreamPresence presence{caller.user_id,         server_id,
                                 channel_id,             format_stored_timestamp(state.clock.wall()),
                                 cut(body->source_title), cut(body->source_app),
                                 cut(body->share_mode)};
  if (auto written = pool.execute(upsert_stream_sql, presence.user_id, presence.server_id, presence.channel_id,
                                  presence.started_at, presence.source_title, presence.source_app, presence.share_mode);
      !written) {
    return http::database_error(written.error().message);
  }
  // A repeated announcement in the same channel kept the first start; a failed read announces ours.
  if (auto started = pool.query_optional<std::string>("SELECT started_at FROM stream_states WHERE user_id = ?",
                                                      caller.user_id);
      started && *started) {
    presence.started_at = std::move(**started);
  }
  ws::send_to_channel_visible_members(state, server_id, channel_id,
                                      model::WsServerMessage(model::ws_server::StreamPresenceUpdate{std::move(presence)}));
  return http::empty(204);
}

http::Response remove(const AppState& state, const http::Caller& caller, http::Request&) {
  clear_stream_presence(state, caller.user_id);
  return http::empty(204);
}

void clear_stream_presence(const AppState& state, std::string_view user_id) {
  auto& pool = *state.db;
  const auto row = pool.query_optional<std::string, std::string>(
      "SELECT channel_id, server_id FROM stream_states WHERE user_id = ?", user_id);
  if (!row || !*row) return;
  if (!pool.execute("DELETE FROM stream_states WHERE user_id = ?", user_id)) return;
  const auto& [channel_id, server_id] = **row;
  ws::send_to_channel_visible_members(
      state, server_id, channel_id,
      model::WsServerMessage(model::ws_server::StreamPresenceRemove{std::string(user_id), channel_id}));
}

namespace {

const http::Route rows[] = {
    {.method = http::Method::post, .pattern = "/stream-presence", .signed_in = &create},
    {.method = http::Method::del, .pattern = "/stream-presence", .signed_in = &remove},
};

}  // namespace

std::span<const http::Route> routes() { return rows; }

}  // namespace tovik::routes::stream_presence
