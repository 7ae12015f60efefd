/*
 * Stores a client's report on a stream session as a row and then feeds the same report to the
 * badge engine. The handler checks the body step by step, and the helpers depend on that order:
 * the role check also proves that the body is an object, which the duration reader takes for
 * granted.
 */
#include "server/routes/diagnostics.hpp"

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "server/auth/middleware.hpp"
#include "server/badges/engine.hpp"
#include "server/db/pool.hpp"
#include "server/http/extract.hpp"
#include "server/http/refusal.hpp"
#include "shared/ids.hpp"
#include "shared/json/value.hpp"
#include "shared/time.hpp"

namespace tovik::routes::diagnostics {
namespace {

// An empty result covers a body that is no object, a missing or non-string role and an unknown
// word alike, so the handler needs one refusal for them.
std::optional<std::string> sharer_or_viewer(const boost::json::value& body) {
  const auto* object = body.if_object();
  if (object == nullptr) return std::nullopt;
  const auto* role = object->if_contains("role");
  if (role == nullptr || !role->is_string()) return std::nullopt;
  const std::string text(role->get_string());
  if (text != "sharer" && text != "viewer") return std::nullopt;
  return text;
}

// A whole number of seconds that fits a signed 64-bit integer; anything else counts as 0.
std::int64_t duration_seconds(const boost::json::value& body) {
  // as_object throws on other kinds of value, so sharer_or_viewer must have accepted the body
  // first.
  const auto* duration = body.as_object().if_contains("duration_s");
  if (duration == nullptr) return 0;
  if (duration->is_int64()) return duration->get_int64();
  return 0;
}

}  // namespace

http::Response post_stream_session(const AppState& state, const http::Caller& caller, http::Request& request) {
  auto body = http::read_json_value(request);
  if (!body) return std::move(body.error());

  const auto role = sharer_or_viewer(*body);
  if (!role) return http::json_error(400, "role must be 'sharer' or 'viewer'");

  // The limit applies to the text that gets stored, not to the bytes received: 4096 bytes pass,
  // 4097 are refused.
  const std::string payload = json::write_sorted(*body);
  if (payload.size() > max_payload_bytes) return http::json_error(413, "payload too large");

  auto inserted = state.db->execute(
      "INSERT INTO stream_sessions (id, user_id, role, created_at, payload) VALUES (?, ?, ?, ?, ?)", new_id(),
      caller.user_id, *role, format_stored_timestamp(state.clock.wall()), payload);
  if (!inserted) return http::database_error(inserted.error().message);

  // Raised after the insert has succeeded, so a report that failed to store earns nothing.
  tovik::badges::handle_event(state, caller.user_id, tovik::badges::StreamSessionEnded{duration_seconds(*body), *role});
  return http::empty(204);
}

namespace {

const http::Route rows[] = {
    {.method = http::Method::post, .pattern = "/diagnostics/stream-session",
     .signed_in = &post_stream_session},
};

}  // namespace

std::span<const http::Route> routes() { return rows; }

}  // namespace tovik::routes::diagnostics
