#pragma once

// Badges earned from activity, for users who switched them on. Routes report what a user just did
// and wait for the evaluation; grants only ever raise a tier and are announced to the holder:
//
//   badges::handle_event(state, caller.user_id, badges::ReportFiled{report.kind});
//
// The backfill grants from stored data (at start-up and when a user switches badges on) without
// real-time messages.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "server/base/app_state.hpp"
#include "server/base/text_map.hpp"
#include "server/db/pool.hpp"
#include "shared/model/responses.hpp"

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

// badges_enabled for the users that events came from lately, each answer trusted while no commit of
// this process has changed a watched table since it was read (Pool::watch_tables: user_settings and
// the tables others watch), so an event reads a user's setting once instead of at every message. A
// change is seen by the first event after its commit; a failed read is not remembered. At most
// `capacity` users; a full memory starts over. Safe to share between threads.
class EnabledSettings {
 public:
  static constexpr std::size_t default_capacity = 65'536;
  // Starts watching user_settings.
  explicit EnabledSettings(std::shared_ptr<db::Pool> pool, std::size_t capacity = default_capacity);

  bool enabled(std::string_view user_id);

 private:
  std::shared_ptr<db::Pool> pool_;
  std::size_t capacity_;
  std::mutex mutex_;
  std::uint64_t commits_ = 0;  // the watched commits counted before the remembered answers were read
  TextMap<bool> answers_;
};

// Upgrade-only grant stamped `granted_at`: inserts the badge, or raises its tier; true when a row
// changed. Tier 0 or below writes nothing.
db::Result<bool> grant(db::Pool& pool, std::string_view user_id, std::string_view badge_id, int tier,
                       Timestamp granted_at);

// Evaluates one event for the user when the user has badges on (state.badge_settings answers when
// the state has one), granting upgrade-only and sending "badge_granted" to the holder for every row
// that changed:
//   SignedUp            "founding-stone", and "first-users" by signup rank
//   MessageSent         "first-stone" on the user's first message anywhere; on the author's first
//                       message in a server that now has 5 distinct authors, "keeper" to its owner
//                       (whose own setting is not consulted)
//   ReportFiled         "bughunter" by the user's bug reports (1, 5, 15), "trailblazer" for "feature"
//   StreamSessionEnded  "signal-booster" by all the user's streamed seconds (600, 6000, 60000), and
//                       "lighthouse" for one "sharer" session of 3600 seconds or more
// The first failing read ends the evaluation; failures are logged to standard error ("badge event
// for <user> failed: ..." or "badge grant <badge> for <user> failed: ..."), never returned. The
// caller waits for it, and its answer never depends on it.
void handle_event(const AppState& state, std::string_view user_id, const BadgeEvent& event);

// The counters of the two counted badges: the user's reports of kind "bug", and the seconds of all
// the user's recorded stream sessions (0 without any).
db::Result<std::int64_t> bug_report_count(db::Pool& pool, std::string_view user_id);
db::Result<std::int64_t> stream_seconds(db::Pool& pool, std::string_view user_id);

// One held badge as the routes list it.
using BadgeItem = model::HeldBadge;

// The user's badges in the order they were granted or last upgraded (granted_at as text).
db::Result<std::vector<BadgeItem>> read_badges(db::Pool& pool, std::string_view user_id);

using Candidate = std::pair<std::string, std::int64_t>;  // user id, tier

// Grants one badge to every candidate with a tier of 1 or more who is in `enabled`, each grant
// upgrade-only and stamped `granted_at`; returns the number of rows changed. Stops at the first
// database error.
db::Result<std::int64_t> backfill_grant(db::Connection& conn, std::string_view badge_id,
                                        const std::vector<Candidate>& candidates,
                                        const std::set<std::string, std::less<>>& enabled,
                                        std::string_view granted_at);

// Grants every badge that the stored data already earns, for every user with badges on, without
// real-time messages, each grant stamped `now`; prints one line to standard output when something
// changed. Returns the number of rows granted or upgraded, or the first database error (rows written
// before it stay).
db::Result<std::int64_t> backfill(db::Pool& pool, Timestamp now);

}  // namespace tovik::badges
