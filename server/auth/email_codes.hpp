#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "server/base/app_state.hpp"
#include "server/db/pool.hpp"

namespace tovik::auth {

// Mailed one-time codes: six digits, stored only as their keyed hash, live for 900 s, at most five
// checks each, no new code on request while one is younger than 60 s. One table per purpose. `now`
// is in Unix seconds, from the caller's clock: unix_seconds(state.clock.wall()).
enum class CodeKind { email_verification, password_reset };

inline constexpr std::int64_t code_lifetime_seconds = 900;
inline constexpr std::int64_t code_request_cooldown_seconds = 60;
inline constexpr std::int64_t code_max_checks = 5;

// A code drawn uniformly from 100000 to 999999 with the operating system's random source.
std::string draw_code();

// Retires the user's unused codes (ignoring a failure there), stores a fresh one expiring at
// now + 900 and returns its plain text for the mail.
db::Result<std::string> store_new_code(db::Pool& pool, std::string_view token_secret, CodeKind kind,
                                       std::string_view user_id, std::int64_t now);

// The seconds until the user may ask for another code: what is left of the 60 s after his newest
// unused code was issued, 0 when he may ask now.
db::Result<std::int64_t> seconds_until_next_code(db::Pool& pool, CodeKind kind, std::string_view user_id,
                                                 std::int64_t now);

struct LiveCode {
  std::string id;
  std::string stored_hash;
  std::int64_t attempts = 0;
};

// The user's unused, unexpired code with the latest expiry.
db::Result<std::optional<LiveCode>> newest_live_code(db::Pool& pool, CodeKind kind, std::string_view user_id,
                                                     std::int64_t now);

// Counts one check against the code unless it has had its five; true when the check was counted.
db::Result<bool> count_code_check(db::Pool& pool, CodeKind kind, std::string_view code_id);

// Marks the code used. The plain form ignores the outcome (burning a code never fails a request);
// the connection form runs inside the caller's transaction.
void burn_code(db::Pool& pool, CodeKind kind, std::string_view code_id);
db::Result<void> mark_code_used(db::Connection& conn, CodeKind kind, std::string_view code_id);

// Stores a fresh verification code for the user and mails it to `address`. A storage failure is
// returned and nothing is mailed; a mail failure is only logged, and the code stays valid.
db::Result<void> issue_verification_code(const AppState& state, std::string_view user_id, std::string_view address,
                                         std::int64_t now);

}  // namespace tovik::auth
