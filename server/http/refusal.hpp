#pragma once

// The one place where refusals of the layers below become HTTP answers.
//
//   auto access = db::verify_channel_access(pool, channel_id, caller.user_id);
//   if (!access) return http::refusal_response(access.error());
//   if (!row) return http::database_error(row.error().message);   // 500, the error logged once
//   if (!tx) return http::failure("Failed to reorder", tx.error().message);   // 500 with its own text

#include <chrono>
#include <source_location>
#include <string_view>

#include "server/base/refusal.hpp"
#include "server/http/message.hpp"

namespace tovik::http {

// 400 invalid, 401 unauthorized, 403 forbidden, 404 not found, 500 failed, 502 upstream failed,
// 503 busy.
unsigned refusal_status(Refusal::Kind kind);

// A busy refusal's "retry-after" (seconds): by then the outside calls that filled the cap have
// ended or timed out, unless they are the assistant's.
inline constexpr std::string_view busy_retry_after = "5";

// {"error": text} with the kind's status, and "retry-after" when busy.
Response refusal_response(const Refusal& refusal);
// The kind's status and "retry-after" on an answer whose body the route makes itself (a page).
void mark_refused(Response& response, const Refusal& refusal);

// 429 {"error": text} with "retry-after": the whole seconds until the limit that refused the caller
// lets him try again (a window of counted hits or failures, a budget, a wait between requests).
Response rate_limited(std::string_view text, std::chrono::seconds retry_after);
// "retry-after" in whole seconds, at least 1, on an answer the caller builds itself.
void set_retry_after(Response& response, std::chrono::seconds wait);

// 500 {"error": "Database error"}, logging the database's text once through database_failure.
Response database_error(std::string_view error_message, std::source_location where = std::source_location::current());

// 500 {"error": text}, logging the cause once through failure.
Response failure(std::string_view text, std::string_view cause,
                 std::source_location where = std::source_location::current());

// The same answer for a refusal of a lower layer that the route answers as a database failure. A
// failed refusal was logged where it was met; another kind is logged here with its text.
Response database_error(const Refusal& refusal, std::source_location where = std::source_location::current());

}  // namespace tovik::http
