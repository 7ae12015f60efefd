/*
 * Answers the two requests that announce and withdraw a caller's shared stream. Announcing passes
 * its checks from the widest to the narrowest, and only then fills a record and hands it to the
 * voice module. Withdrawing needs no lookup, since it acts on the caller's own user id alone. The
 * table at the end ties both handlers to route names from the shared model.
 */
#include "server/routes/stream_presence.hpp"

#include <optional>
#include <string>
#include <utility>

#include "server/base/text.hpp"
#include "server/db/permissions.hpp"
#include "server/db/pool.hpp"
#include "server/http/extract.hpp"
#include "server/http/refusal.hpp"
#include "server/voice/records.hpp"
#include "server/voice/streams.hpp"
#include "shared/model/requests.hpp"
#include "shared/time.hpp"

namespace tovik::routes::stream_presence {

namespace {

// Keeps an absent text absent instead of making it empty. A title of 300 characters comes back as
// its first 256, a shorter one whole.
std::optional<std::string> cut(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string(text::first_chars(*text, source_text_max_chars));
}

}  // namespace

http::Response create(const AppState& state, const http::Caller& caller, http::Request& request) {
  auto body = http::read_json_body<model::StreamPresenceRequest>(request);
  if (!body) return std::move(body.error());
  auto& pool = *state.db;
  const std::string& channel_id = body->channel_id;

  const auto server = tovik::voice::find_member_voice_channel(pool, channel_id, caller.user_id);
  // Two layers are tested here: the outer one is a failed query, the inner one an answer without a
  // matching channel.
  if (!server) return http::database_error(server.error().message);
  if (!*server) return http::json_error(403, "Not authorized for this channel");
  const std::string& server_id = **server;
  if (auto viewed = db::require_channel_permission(pool, caller.user_id, server_id, channel_id, db::VIEW_CHANNEL);
      !viewed) {
    return http::refusal_response(viewed.error());
  }
  const auto in_voice = tovik::voice::is_in_voice_channel(pool, caller.user_id, channel_id);
  if (!in_voice) return http::database_error(in_voice.error().message);
  if (!*in_voice) return http::json_error(403, "Join the voice channel before sharing");

  model::StreamPresence presence{caller.user_id,         server_id,
                                 channel_id,             format_stored_timestamp(state.clock.wall()),
                                 cut(body->source_title), cut(body->source_app),
                                 cut(body->share_mode)};
  // The record is moved away, so nothing after this may read it.
  if (auto announced = tovik::voice::announce_stream(state, std::move(presence)); !announced) {
    return http::database_error(announced.error().message);
  }
  return http::empty(204);
}

http::Response remove(const AppState& state, const http::Caller& caller, http::Request&) {
  tovik::voice::clear_stream_presence(state, caller.user_id);
  return http::empty(204);
}

namespace {

const http::Route rows[] = {
    {.route = model::route("streamPresence.create"), .signed_in = &create},
    {.route = model::route("streamPresence.remove"), .signed_in = &remove},
};

}  // namespace

// The span points into the static table and stays valid while the program runs.
std::span<const http::Route> routes() { return rows; }

}  // namespace tovik::routes::stream_presence
