#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "server/base/app_state.hpp"
#include "server/db/pool.hpp"

namespace tovik::badges {

// What a user just did, reported by the route that did it.
struct SignedUp {};
struct MessageSent {
  std::optional<std::string> server_id;  // absent for a direct conversation
};
struct ReportFiled {
  std::string kind;
};
struct StreamSessionEnded {
  std::int64_t duration_s = 0;
  std::string role;
};
using BadgeEvent = std::variant<SignedUp, MessageSent, ReportFiled, StreamSessionEnded>;

using Thresholds = std::array<std::int64_t, 3>;

// How many of the three ascending thresholds `value` reaches (0 to 3).
int tier_for(const Thresholds& thresholds, std::int64_t value);

// True only when the user's settings row exists and enables badges; a database error reads as false.
bool badges_enabled(db::Pool& pool, std::string_view user_id);

// Upgrade-only grant: inserts the badge, or raises its tier; true when a row changed. Tier 0 or
// below writes nothing.
db::Result<bool> grant(db::Pool& pool, std::string_view user_id, std::string_view badge_id, int tier);

// Evaluates one event for the user when the user has badges on; failures are logged to standard
// error, never returned. The caller waits for it, and its answer never depends on it. Sign-up is
// evaluated here; the other events are accepted and left to the badge engine's evaluation.
void handle_event(const AppState& state, std::string_view user_id, const BadgeEvent& event);

using Candidate = std::pair<std::string, std::int64_t>;  // user id, tier

// Grants one badge to every candidate with a tier of 1 or more who is in `enabled`, each grant
// upgrade-only and stamped `granted_at`; returns the number of rows changed. Stops at the first
// database error.
db::Result<std::int64_t> backfill_grant(db::Connection& conn, std::string_view badge_id,
                                        const std::vector<Candidate>& candidates,
                                        const std::set<std::string, std::less<>>& enabled,
                                        std::string_view granted_at);

// Grants every badge that the stored data already earns, for every user with badges on, without
// real-time messages; prints one line to standard output when something changed. Returns the number
// of rows granted or upgraded, or the first database error (rows written before it stay).
db::Result<std::int64_t> backfill(db::Pool& pool);

}  // namespace tovik::badges
