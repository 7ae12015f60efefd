#pragma once

// Bug reports and feature requests: users file them (at most 10 per UTC day), the one operator named
// by REPORTS_ADMIN_USERNAME lists them and sets their status.
//
//   POST /reports        {"kind", "body", "app_version"?, "platform"?, "context"?, "log_tail"?}
//                        -> 201 {"id"}; 400 "kind must be 'bug' or 'feature'" / "Report body is
//                        empty", 429 "Daily report limit reached — thank you! Try again tomorrow.",
//                        500 "Database error" / "Failed to save report"
//   GET /reports         ?kind=&limit= -> 200 [report, ...] newest first; 403 "Not authorized"
//   PATCH /reports/{id}  {"status"} -> 200 {"id", "status"}; 403 "Not authorized", 400 "status must
//                        be open|ack|fixed|closed", 404 "Report not found", 500 "Failed to update
//                        report"
//
// Texts are cut, never refused: the body (trimmed) to its first 4000 characters, the log tail to its
// last 16000, the version, platform and context to their first 32, 64 and 256. The day's count and
// the insert run in one immediate transaction, so parallel requests cannot pass the limit together.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "server/base/app_state.hpp"
#include "server/http/extract.hpp"
#include "server/http/message.hpp"
#include "server/http/route.hpp"
#include "shared/time.hpp"

namespace tovik::routes::reports {

inline constexpr std::int64_t daily_limit = 10;

struct ListReportsQuery {
  std::optional<std::string> kind;
  std::optional<std::uint32_t> limit;
  static std::expected<ListReportsQuery, std::string> from_query(const http::QueryReader& reader);
};

// The listing's size: 50 without a limit, otherwise the limit clamped to 1..200.
std::int64_t list_size(std::optional<std::uint32_t> limit);

// The stored-timestamp text of 00:00:00 UTC of the instant's day; stored texts of that day compare
// at or after it.
std::string day_start_text(Timestamp instant);

// Whether the user is the reports operator: REPORTS_ADMIN_USERNAME, read on every call, equals the
// user's username byte for byte. Unset, empty or not UTF-8: nobody. 500 "Database error" when the
// username cannot be read.
std::expected<bool, http::Response> is_reports_admin(const AppState& state, std::string_view user_id);

// POST /reports
http::Response create_report(const AppState& state, const http::Caller& caller, http::Request& request);
// GET /reports
http::Response list_reports(const AppState& state, const http::Caller& caller, http::Request& request);
// PATCH /reports/{id}
http::Response update_report_status(const AppState& state, const http::Caller& caller, http::Request& request);

// The rows of this route group.
std::span<const http::Route> routes();

}  // namespace tovik::routes::reports
