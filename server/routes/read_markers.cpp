/*
 * Keeps the sequence last read per user and channel: one handler lists the caller's rows as a JSON
 * object keyed by channel id, the other inserts or updates one row.
 */
#include "server/routes/read_markers.hpp"

#include <utility>

#include "server/auth/middleware.hpp"
#include "server/db/pool.hpp"
#include "server/http/extract.hpp"
#include "server/http/refusal.hpp"
#include "shared/model/requests.hpp"
#include "shared/json/writer.hpp"
#include "shared/time.hpp"

namespace tovik::routes::read_markers {

http::Response get_my_read_markers(const AppState& state, const http::Caller& caller, http::Request&) {

  auto rows = state.db->query_all<std::string, std::int64_t>(
      "SELECT channel_id, last_read_sequence FROM read_markers WHERE user_id = ?", caller.user_id);
  if (!rows) return http::database_error(rows.error().message);
  json::Object markers;
  // The conflict key (user_id, channel_id) allows one row per channel, so no key is set twice. A
  // caller without rows gets an empty object.
  for (const auto& [channel_id, sequence] : *rows) markers.set(channel_id, static_cast<long long>(sequence));
  return http::json_response(200, markers);
}

http::Response update_my_read_marker(const AppState& state, const http::Caller& caller, http::Request& request) {
  auto body = http::read_json_body<model::UpdateReadMarkerRequest>(request);
  if (!body) return std::move(body.error());

  // One statement, so concurrent writes can only move the marker forward.
  auto written = state.db->execute(
      "INSERT INTO read_markers (user_id, channel_id, last_read_sequence, updated_at) VALUES (?, ?, ?, ?) "
      "ON CONFLICT (user_id, channel_id) DO UPDATE SET "
      "last_read_sequence = MAX(last_read_sequence, excluded.last_read_sequence), updated_at = excluded.updated_at",
      caller.user_id, body->channel_id, body->sequence, format_stored_timestamp(state.clock.wall()));
  if (!written) return http::database_error(written.error().message);
  // With 40 stored, a write of 35 keeps 40 but still renews updated_at, and a write of 52 stores
  // 52. The answer is the same for both.
  json::Object answer;
  answer.set("ok", true);
  return http::json_response(200, answer);
}

namespace {

// The list is a single read; the write may have to wait for the database's write lock and keeps
// the default.
const http::Route rows[] = {
    {.route = model::route("readMarkers.list"), .signed_in = &get_my_read_markers, .runs = http::Runs::io_thread},
    {.route = model::route("readMarkers.set"), .signed_in = &update_my_read_marker},
};

}  // namespace

std::span<const http::Route> routes() { return rows; }

}  // namespace tovik::routes::read_markers
