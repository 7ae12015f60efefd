/*
 * Turns refusals and failures into HTTP answers with a status, a JSON error body and, where
 * waiting helps, a "retry-after" header. The kind of a refusal picks the status, and the database
 * and failure helpers first build a refusal and then go through refusal_response.
 */
#include "server/http/refusal.hpp"

#include <algorithm>
#include <cstdint>
#include <string>

namespace tovik::http {

unsigned refusal_status(Refusal::Kind kind) {
  switch (kind) {
    case Refusal::Kind::invalid: return 400;
    case Refusal::Kind::unauthorized: return 401;
    case Refusal::Kind::forbidden: return 403;
    case Refusal::Kind::not_found: return 404;
    case Refusal::Kind::failed: return 500;
    case Refusal::Kind::busy: return 503;
    case Refusal::Kind::upstream_failed: return 502;
  }
  // Reached only by a value outside the listed kinds.
  return 500;
}

void mark_refused(Response& response, const Refusal& refusal) {
  response.status = refusal_status(refusal.kind);
  if (refusal.kind == Refusal::Kind::busy) response.headers.set("retry-after", busy_retry_after);
}

Response refusal_response(const Refusal& refusal) {
  // The 500 is provisional; mark_refused replaces it with the kind's status.
  Response response = json_error(500, refusal.text);
  mark_refused(response, refusal);
  return response;
}

void set_retry_after(Response& response, std::chrono::seconds wait) {
  // A wait of zero or less is sent as "1", so the client is never told to retry at once.
  response.headers.set("retry-after", std::to_string(std::max<std::int64_t>(wait.count(), 1)));
}

Response rate_limited(std::string_view text, std::chrono::seconds retry_after) {
  Response response = json_error(429, text);
  set_retry_after(response, retry_after);
  return response;
}

Response database_error(std::string_view error_message, std::source_location where) {
  return refusal_response(database_failure(error_message, where));
}

Response failure(std::string_view text, std::string_view cause, std::source_location where) {
  // The qualified name matters: a plain `failure` would find the function in this namespace first.
  return refusal_response(tovik::failure(text, cause, where));
}

Response database_error(const Refusal& refusal, std::source_location where) {
  if (refusal.kind == Refusal::Kind::failed) return json_error(500, database_error_text);
  return database_error(refusal.text, where);
}

}  // namespace tovik::http
