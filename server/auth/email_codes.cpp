/*
 * Issues, looks up, counts and retires six-digit codes for e-mail verification and password reset,
 * using the same statements on one table per kind. The table holds only a hash made with the token
 * secret, while the plain code goes back to the caller for sending. Rows are retired by setting
 * `used`, not deleted. The expiry also serves as the record of when a code was issued, from which
 * the wait for the next one is worked out.
 */
#include "server/auth/email_codes.hpp"

#include <algorithm>

#include <fmt/core.h>

#include <chrono>
#include <cstdio>

#include "server/base/crypto.hpp"
#include "server/base/email.hpp"
#include "server/base/log.hpp"
#include "server/base/secret_codes.hpp"
#include "shared/ids.hpp"

namespace tovik::auth {
namespace {

// Starting here keeps the first digit from being zero, so the text has six digits without padding.
constexpr std::uint32_t code_min = 100000;
constexpr std::uint32_t code_span = 900000;  // 100000 ..= 999999

std::string_view table_of(CodeKind kind) {
  return kind == CodeKind::email_verification ? "email_verification_codes" : "password_reset_codes";
}

// The table name comes from the fixed pair above, never from input.
std::string sql(CodeKind kind, std::string_view before_table, std::string_view after_table) {
  // The pieces bring their own spaces: "UPDATE " and " SET used = 1" give "UPDATE
  // password_reset_codes SET used = 1".
  return fmt::format("{}{}{}", before_table, table_of(kind), after_table);
}

}  // namespace

std::string draw_code() { return std::to_string(code_min + crypto::random_below(code_span)); }

db::Result<std::string> store_new_code(db::Pool& pool, std::string_view token_secret, CodeKind kind,
                                       std::string_view user_id, std::int64_t now) {
  (void)pool.execute(sql(kind, "UPDATE ", " SET used = 1 WHERE user_id = ? AND used = 0"), user_id);
  // Drawn after the older unused codes are retired; retiring them after the insert would hit the
  // new code too.
  std::string code = draw_code();
  auto inserted = pool.execute(sql(kind, "INSERT INTO ", " (id, user_id, code, expires_at, used) VALUES (?, ?, ?, ?, 0)"),
                               new_id(), user_id, secret_codes::hash_code(token_secret, code),
                               now + code_lifetime_seconds);
  if (!inserted) return std::unexpected(std::move(inserted.error()));
  return code;
}

db::Result<std::int64_t> seconds_until_next_code(db::Pool& pool, CodeKind kind, std::string_view user_id,
                                                 std::int64_t now) {
  // MAX over no rows still yields one row, holding NULL, hence query_one with an optional value.
  // Used codes do not count, so using a code also ends the wait.
  auto newest = pool.query_one<std::optional<std::int64_t>>(
      sql(kind, "SELECT MAX(expires_at) FROM ", " WHERE user_id = ? AND used = 0"), user_id);
  if (!newest) return std::unexpected(std::move(newest.error()));
  if (!*newest) return 0;
  // Expiry minus lifetime is the time of issue. With a cooldown of 60, say, a code issued at 1000
  // allows the next at 1060: asked at 1020 the answer is 40, and from 1060 on it is 0.
  const std::int64_t next_request = **newest - code_lifetime_seconds + code_request_cooldown_seconds;
  return std::max<std::int64_t>(next_request - now, 0);
}

db::Result<std::optional<LiveCode>> newest_live_code(db::Pool& pool, CodeKind kind, std::string_view user_id,
                                                     std::int64_t now) {
  // A code whose expiry equals `now` is already dead. The `code` column holds the hash, not the
  // digits.
  auto row = pool.query_optional<std::string, std::string, std::int64_t>(
      sql(kind, "SELECT id, code, attempts FROM ",
          " WHERE user_id = ? AND expires_at > ? AND used = 0 ORDER BY expires_at DESC LIMIT 1"),
      user_id, now);
  if (!row) return std::unexpected(std::move(row.error()));
  // Having no live code is a success with an empty value, distinct from a database error.
  if (!*row) return std::optional<LiveCode>{};
  auto& [id, stored_hash, attempts] = **row;
  return std::optional<LiveCode>{LiveCode{std::move(id), std::move(stored_hash), attempts}};
}

db::Result<bool> count_code_check(db::Pool& pool, CodeKind kind, std::string_view code_id) {
  // Tests the limit and counts in one statement, so two simultaneous checks cannot both take the
  // last one. With a limit of 5, say, 4 becomes 5 and gives true; the next call matches no row and
  // gives false.
  auto changed = pool.execute(sql(kind, "UPDATE ", " SET attempts = attempts + 1 WHERE id = ? AND attempts < ?"),
                              code_id, code_max_checks);
  if (!changed) return std::unexpected(std::move(changed.error()));
  return *changed > 0;
}

void burn_code(db::Pool& pool, CodeKind kind, std::string_view code_id) {
  (void)pool.execute(sql(kind, "UPDATE ", " SET used = 1 WHERE id = ?"), code_id);
}

// Makes the same change as burn_code, but on the caller's connection, so it can be part of a
// transaction there, and a failure is reported.
db::Result<void> mark_code_used(db::Connection& conn, CodeKind kind, std::string_view code_id) {
  auto changed = conn.execute(sql(kind, "UPDATE ", " SET used = 1 WHERE id = ?"), code_id);
  if (!changed) return std::unexpected(std::move(changed.error()));
  return {};
}

db::Result<void> issue_verification_code(const AppState& state, std::string_view user_id, std::string_view address,
                                         std::int64_t now) {
  auto code = store_new_code(*state.db, state.jwt_secret, CodeKind::email_verification, user_id, now);
  if (!code) return std::unexpected(std::move(code.error()));
  // A mail that cannot be sent is only logged: success here means the code was stored, not that it
  // was delivered.
  auto sent = send_verification_code(*state.email, address, *code);
  if (!sent) log::error("Failed to send verification email to {}: {}", address, sent.error());
  return {};
}

}  // namespace tovik::auth
