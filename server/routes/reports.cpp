/*
 * Takes bug and feature reports from signed-in users and lets an operator named in the environment
 * list them and set their status. A filing is trimmed and cut to size, counted against the
 * caller's daily limit and inserted in one transaction, and then reported to the badge engine. The
 * operator routes pass through require_admin, which looks the caller's username up at every
 * request. The limit and the wait told to a refused caller both rest on the same day boundary.
 */
#include "server/routes/reports.hpp"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "server/badges/engine.hpp"
#include "server/base/text.hpp"
#include "server/db/pool.hpp"
#include "server/http/refusal.hpp"
#include "shared/ids.hpp"
#include "shared/json/writer.hpp"
#include "shared/model/requests.hpp"
#include "shared/model/responses.hpp"

namespace tovik::routes::reports {
namespace {

// Texts over these limits are cut, not refused. The log is the one that keeps its end instead of
// its beginning.
constexpr std::size_t body_chars = 4000;
constexpr std::size_t log_tail_chars = 16000;
constexpr std::size_t app_version_chars = 32;
constexpr std::size_t platform_chars = 64;
constexpr std::size_t context_chars = 256;
constexpr std::string_view limit_text = "Daily report limit reached — thank you! Try again tomorrow.";

// An absent text stays absent and is stored as NULL, apart from a text that was sent empty.
std::optional<std::string> first(const std::optional<std::string>& text, std::size_t chars) {
  if (!text) return std::nullopt;
  return std::string(text::first_chars(*text, chars));
}

// Has to stay in step with the list spelled out in update_report_status's 400 answer.
bool valid_status(std::string_view status) {
  return status == "open" || status == "ack" || status == "fixed" || status == "closed";
}

// The caller's right to the operator routes: the check's own error, or 403 "Not authorized".
std::optional<http::Response> require_admin(const AppState& state, std::string_view user_id) {
  // An empty result means the caller may go on; a filled one is the answer to send.
  auto admin = is_reports_admin(state, user_id);
  if (!admin) return std::move(admin.error());
  if (!*admin) return http::json_error(403, "Not authorized");
  return std::nullopt;
}

// Holds texts already trimmed and cut: store_within_limit writes them as they are and checks
// nothing but the count.
struct NewReport {
  std::string id;
  std::string user_id;
  std::string kind;
  std::string body;
  std::optional<std::string> app_version, platform, context, log_tail;
};

// Counts the caller's reports of the day (the day of `filed`) and inserts the new one, filed then,
// under one write lock.
std::optional<http::Response> store_within_limit(db::Pool& pool, const NewReport& report, Timestamp filed) {
  // With the lock taken before the count, two filings at once cannot both read daily_limit - 1 and
  // both be inserted.
  auto tx = db::begin_immediate(pool);
  if (!tx) return http::database_error(tx.error().message);
  // Compares timestamps as text, which works because created_at and the start of the day come from
  // the same formatter.
  auto today = tx->conn().query_one<std::int64_t>(
      "SELECT COUNT(*) FROM reports WHERE user_id = ? AND created_at >= ?", report.user_id, day_start_text(filed));
  if (!today) return http::database_error(today.error().message);
  if (*today >= daily_limit) {
    // Filed at 22:30:00.4, the next day is 5399.6 s away and the wait becomes 5400. Rounding down
    // would send the client back while the old day still counts.
    const auto tomorrow = std::chrono::floor<std::chrono::days>(filed) + std::chrono::days(1);
    return http::rate_limited(limit_text, std::chrono::ceil<std::chrono::seconds>(tomorrow - filed));
  }
  // Names no status, so a new report starts with the column's default.
  auto inserted = tx->conn().execute(
      "INSERT INTO reports (id, user_id, kind, body, app_version, platform, context, log_tail, created_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
      report.id, report.user_id, report.kind, report.body, report.app_version, report.platform, report.context,
      report.log_tail, format_stored_timestamp(filed));
  if (!inserted) return http::failure("Failed to save report", inserted.error().message);
  if (auto done = tx->commit(); !done) return http::failure("Failed to save report", done.error().message);
  return std::nullopt;
}

}  // namespace

std::expected<ListReportsQuery, std::string> ListReportsQuery::from_query(const http::QueryReader& reader) {
  auto kind = reader.optional_text("kind");
  if (!kind) return std::unexpected(std::move(kind.error()));
  auto limit = reader.optional_u32("limit");
  if (!limit) return std::unexpected(std::move(limit.error()));
  return ListReportsQuery{std::move(*kind), *limit};
}

std::int64_t list_size(std::optional<std::uint32_t> limit) {
  // No limit gives 50, 0 gives 1 and 500 gives 200.
  return std::clamp<std::int64_t>(limit.value_or(50), 1, 200);
}

std::string day_start_text(Timestamp instant) {
  return format_stored_timestamp(std::chrono::floor<std::chrono::days>(instant));
}

std::expected<bool, http::Response> is_reports_admin(const AppState& state, std::string_view user_id) {
  const char* configured = std::getenv("REPORTS_ADMIN_USERNAME");
  // An unset, empty or malformed setting means that nobody is an operator, and no query is made.
  if (configured == nullptr || *configured == '\0' || !text::is_valid_utf8(configured)) return false;
  auto username = state.db->query_optional<std::string>("SELECT username FROM users WHERE id = ?", user_id);
  if (!username) return std::unexpected(http::database_error(username.error().message));
  // An id without a user row is no operator either; the names must match exactly, upper and lower
  // case included.
  return *username && **username == configured;
}

http::Response create_report(const AppState& state, const http::Caller& caller, http::Request& request) {
  auto body = http::read_json_body<model::CreateReportRequest>(request);
  if (!body) return std::move(body.error());

  if (body->kind != "bug" && body->kind != "feature") return http::json_error(400, "kind must be 'bug' or 'feature'");
  // The body is trimmed before it is cut, so leading blanks do not use up its 4000 characters, and
  // the check for an empty body below sees a body of blanks as empty.
  NewReport report{new_id(),
                   caller.user_id,
                   body->kind,
                   std::string(text::first_chars(text::trim_white_space(body->body), body_chars)),
                   first(body->app_version, app_version_chars),
                   first(body->platform, platform_chars),
                   first(body->context, context_chars),
                   std::nullopt};
  if (report.body.empty()) return http::json_error(400, "Report body is empty");
  // Of a log of 20000 characters the last 16000 are kept, since the newest lines stand at the end.
  if (body->log_tail) report.log_tail = std::string(text::last_chars(*body->log_tail, log_tail_chars));

  // The clock is read once and passed in, so the day counted, the wait and created_at agree even
  // around midnight.
  if (auto refused = store_within_limit(*state.db, report, state.clock.wall())) return std::move(*refused);
  // Sent only after the commit, so a refused or failed filing raises no event.
  badges::handle_event(state, caller.user_id, badges::ReportFiled{report.kind});
  std::string out;
  json::Writer writer(out);
  writer.begin_object();
  writer.plain_key_string("id", report.id);
  writer.end_object();
  return http::json_text(201, std::move(out));
}

http::Response list_reports(const AppState& state, const http::Caller& caller, http::Request& request) {
  auto query = http::read_query<ListReportsQuery>(request);
  if (!query) return std::move(query.error());
  if (auto refused = require_admin(state, caller.user_id)) return std::move(*refused);

  // Bound twice in the query: without a kind the first test holds for every row, with one the
  // second test filters. An unknown kind is no error and gives an empty list.
  const std::string kind = query->kind.value_or("");
  // The selected columns, these types, the names bound in the loop and the fields filled there
  // share one order. Many are plain strings, so a swap would compile and only mix up the fields.
  // The newest reports come first, so the limit cuts off the oldest.
  auto rows = state.db->query_all<std::string, std::string, std::string, std::string, std::optional<std::string>,
                                  std::optional<std::string>, std::optional<std::string>, std::optional<std::string>,
                                  std::string, std::string>(
      "SELECT r.id, u.username, r.kind, r.body, r.app_version, r.platform, r.context, r.log_tail, r.created_at, "
      "r.status FROM reports r JOIN users u ON u.id = r.user_id WHERE (? = '' OR r.kind = ?) "
      "ORDER BY r.created_at DESC LIMIT ?",
      kind, kind, list_size(query->limit));
  if (!rows) return http::database_error(rows.error().message);

  std::vector<model::Report> reports;
  reports.reserve(rows->size());
  for (auto& [id, username, report_kind, text, app_version, platform, context, log_tail, created_at, status] : *rows) {
    reports.push_back({std::move(id), std::move(username), std::move(report_kind), std::move(text),
                       std::move(app_version), std::move(platform), std::move(context), std::move(log_tail),
                       std::move(created_at), std::move(status)});
  }
  return http::json_response(200, reports);
}

http::Response update_report_status(const AppState& state, const http::Caller& caller, http::Request& request) {
  const std::string& report_id = request.param("id");
  auto body = http::read_json_body<model::UpdateReportStatusRequest>(request);
  if (!body) return std::move(body.error());
  if (auto refused = require_admin(state, caller.user_id)) return std::move(*refused);

  if (!valid_status(body->status)) return http::json_error(400, "status must be open|ack|fixed|closed");
  auto changed = state.db->execute("UPDATE reports SET status = ? WHERE id = ?", body->status, report_id);
  if (!changed) return http::failure("Failed to update report", changed.error().message);
  // SQLite counts the rows matched, not those whose value differs, so setting the status a report
  // already has answers 200, and 0 means the id is unknown.
  if (*changed == 0) return http::json_error(404, "Report not found");
  std::string out;
  json::Writer writer(out);
  writer.begin_object();
  writer.plain_key("id");
  writer.string(report_id);
  writer.plain_key("status");
  writer.string(body->status);
  writer.end_object();
  return http::json_text(200, std::move(out));
}

namespace {

const http::Route rows[] = {
    {.method = http::Method::post, .pattern = "/reports", .signed_in = &create_report},
    {.method = http::Method::get, .pattern = "/reports", .signed_in = &list_reports, .runs = http::Runs::io_thread},
    {.method = http::Method::patch, .pattern = "/reports/{id}", .signed_in = &update_report_status},
};

}  // namespace

// The span refers to the static table above, so it stays valid for the life of the program.
std::span<const http::Route> routes() { return rows; }

}  // namespace tovik::routes::reports
