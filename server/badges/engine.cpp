/*
 * Turns user activity into badge rows, either event by event or in bulk from stored data. An event
 * first passes the user's on/off setting, then std::visit picks the evaluate overload for its
 * type, which works out a tier and hands it on to be stored and announced. The backfill instead
 * takes one snapshot of enabled users and held tiers and runs one query per badge over those still
 * open. Both paths end in the same upsert, so repeating or overlapping them cannot lower a tier.
 * Events must be reported after their message, report or session is stored, because the evaluation
 * counts stored rows.
 */
#include "server/badges/engine.hpp"

#include <algorithm>
#include <map>

#include "server/base/log.hpp"
#include "server/db/rows.hpp"
#include "server/ws/broker.hpp"
#include "shared/model/ws_server.hpp"
#include "shared/time.hpp"

namespace tovik::badges {
namespace {

// The final WHERE makes an equal or lower tier a no-op: with tier 2 stored, a grant of 1 or 2
// keeps the old granted_at and counts zero changed rows, which is how callers know that there is
// nothing to announce. The conflict target needs a unique index over (user_id, badge_id).
constexpr std::string_view upgrade_only_upsert =
    "INSERT INTO user_badges (user_id, badge_id, tier, granted_at) VALUES (?, ?, ?, ?) "
    "ON CONFLICT(user_id, badge_id) DO UPDATE SET tier = excluded.tier, granted_at = excluded.granted_at "
    "WHERE excluded.tier > user_badges.tier";

constexpr Thresholds bughunter_thresholds{1, 5, 15};
constexpr Thresholds signal_booster_thresholds{600, 6000, 60000};
// The backfill's "lighthouse" query repeats this number as a literal; change both together, or
// live events and the backfill will grant by different rules.
constexpr std::int64_t lighthouse_seconds = 3600;
// Also written out as LIMIT 5 and >= 5 in the SQL texts. If this were raised alone, the live
// count, capped at 5 by its LIMIT, could never reach it.
constexpr std::int64_t keeper_authors = 5;

// Each badge's candidates (user id, value), read only among the users in the JSON id list bound to
// ?1: those with badges on who do not hold the badge at its top tier yet. Any other user's grant
// would be skipped or change nothing, so a start after the first reads what is still open instead
// of every message.
struct BackfillQuery {
  // Used both to store the grant and to look up what a user already holds, so it must match the id
  // that the live evaluation grants.
  std::string_view badge_id;
  std::string_view sql;
  std::optional<Thresholds> thresholds;  // value -> tier; without them the value is the tier
  // Must equal the highest tier the query can yield. Set too low, holders of a lower tier would be
  // left out and never upgraded here; set too high, finished users would be read again at every
  // run.
  int top_tier = 1;
};

// Tier of the signup rank: the row number in (created_at, id) order, ids being unique. Only the
// first 1000 accounts have a tier, so only they are ranked.
constexpr std::string_view first_users_candidates =
    "SELECT id, CASE WHEN signup_rank <= 10 THEN 3 WHEN signup_rank <= 100 THEN 2 WHEN signup_rank <= 1000 THEN 1 ELSE 0 END "
    "FROM (SELECT id, ROW_NUMBER() OVER (ORDER BY created_at, id) AS signup_rank "
    "      FROM (SELECT id, created_at FROM users ORDER BY created_at, id LIMIT 1000)) "
    "WHERE id IN (SELECT value FROM json_each(?1))";

// "keeper": the owners of servers whose channels hold messages of five distinct authors, counted
// until the fifth is found.
constexpr std::string_view keeper_candidates =
    "SELECT DISTINCT s.owner_id, 1 FROM servers s WHERE s.owner_id IN (SELECT value FROM json_each(?1)) "
    "AND (SELECT COUNT(*) FROM (SELECT DISTINCT m.author_id FROM channels c JOIN messages m ON m.channel_id = c.id "
    "     WHERE c.server_id = s.id LIMIT 5)) >= 5";

// Each query yields a user id and an integer, in that order. The badge ids, tiers and limits
// mirror those in the evaluate overloads, so a rule changed in one place has to be changed in the
// other.
constexpr std::array<BackfillQuery, 8> backfill_queries{{
    {"founding-stone", "SELECT id, 1 FROM users WHERE id IN (SELECT value FROM json_each(?1))", std::nullopt},
    {"first-users", first_users_candidates, std::nullopt, 3},
    {"first-stone",
     "SELECT l.value, 1 FROM json_each(?1) l WHERE EXISTS (SELECT 1 FROM messages m WHERE m.author_id = l.value)",
     std::nullopt},
    {"bughunter",
     "SELECT user_id, COUNT(*) FROM reports WHERE kind = 'bug' AND user_id IN (SELECT value FROM json_each(?1)) "
     "GROUP BY user_id",
     bughunter_thresholds, 3},
    {"trailblazer",
     "SELECT DISTINCT user_id, 1 FROM reports WHERE kind = 'feature' AND user_id IN (SELECT value FROM json_each(?1))",
     std::nullopt},
    {"signal-booster",
     "SELECT user_id, COALESCE(SUM(CAST(json_extract(payload, '$.duration_s') AS INTEGER)), 0) "
     "FROM stream_sessions WHERE user_id IN (SELECT value FROM json_each(?1)) GROUP BY user_id",
     signal_booster_thresholds, 3},
    {"lighthouse",
     "SELECT DISTINCT user_id, 1 FROM stream_sessions WHERE user_id IN (SELECT value FROM json_each(?1)) "
     "AND role = 'sharer' AND CAST(json_extract(payload, '$.duration_s') AS INTEGER) >= 3600",
     std::nullopt},
    {"keeper", keeper_candidates, std::nullopt},
}};

db::Result<std::vector<Candidate>> read_candidates(db::Connection& conn, const BackfillQuery& query,
                                                  const std::string& open_users) {
  auto rows = conn.query_all<std::optional<std::string>, std::int64_t>(query.sql, open_users);
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<Candidate> candidates;
  candidates.reserve(rows->size());
  for (auto& [user_id, value] : *rows) {
    // The id column is read as nullable, and a row without a user is dropped because there is
    // nobody to grant to.
    if (!user_id) continue;
    candidates.emplace_back(std::move(*user_id), query.thresholds ? tier_for(*query.thresholds, value) : value);
  }
  return candidates;
}

// Finds one user's rank without numbering the whole table: it counts the accounts created earlier,
// plus those with the same timestamp and an id not above this one. The user is included, so the
// first account has rank 1. With equal timestamps, ids "a" and "b" at the very start get ranks 1
// and 2, the same order the backfill query uses.
db::Result<std::int64_t> first_users_tier(db::Pool& pool, std::string_view user_id) {
  auto created_at = pool.query_optional<std::string>("SELECT created_at FROM users WHERE id = ?", user_id);
  if (!created_at) return std::unexpected(std::move(created_at.error()));
  // An unknown user gets tier 0, which grant ignores, rather than an error.
  if (!*created_at) return 0;
  auto rank = pool.query_one<std::int64_t>(
      "SELECT COUNT(*) FROM users WHERE created_at < ? OR (created_at = ? AND id <= ?)", **created_at,
      **created_at, user_id);
  if (!rank) return std::unexpected(std::move(rank.error()));
  if (*rank < 1) return 0;
  if (*rank <= 10) return 3;
  if (*rank <= 100) return 2;
  if (*rank <= 1000) return 1;
  return 0;
}

// A failed write is logged here and not passed back, so the evaluate overloads carry on with their
// next badge.
void grant_and_notify(const AppState& state, std::string_view user_id, std::string_view badge_id, int tier) {
  auto changed = grant(*state.db, user_id, badge_id, tier, state.clock.wall());
  if (!changed) {
    log::error("badge grant {} for {} failed: {}", badge_id, user_id, changed.error().message);
    return;
  }
  // The message goes out only after the row was written and only if it changed, so repeated grants
  // of a held tier stay silent. Without a broker the badge is still stored.
  if (*changed && state.broker) {
    state.broker->send_to_user(user_id, model::WsServerMessage{model::ws_server::BadgeGranted{std::string(badge_id), tier}});
  }
}

db::Result<void> evaluate(const AppState& state, std::string_view user_id, const SignedUp&) {
  grant_and_notify(state, user_id, "founding-stone", 1);
  auto tier = first_users_tier(*state.db, user_id);
  if (!tier) return std::unexpected(std::move(tier.error()));
  // Ranks past 1000 arrive as tier 0 and write nothing.
  grant_and_notify(state, user_id, "first-users", static_cast<int>(*tier));
  return {};
}

db::Result<std::int64_t> count(db::Pool& pool, std::string_view sql, const auto&... args) {
  return pool.query_one<std::int64_t>(sql, args...);
}

// Each count stops where its answer is known (a second message, a fifth author) instead of reading
// all of a user's or a server's messages at every post.
db::Result<void> evaluate(const AppState& state, std::string_view user_id, const MessageSent& event) {
  db::Pool& pool = *state.db;
  auto all = count(pool, "SELECT COUNT(*) FROM (SELECT 1 FROM messages WHERE author_id = ? LIMIT 2)", user_id);
  if (!all) return std::unexpected(std::move(all.error()));
  // The count includes the message just stored, so exactly 1 means it is the user's first. For a
  // user with 500 messages the inner query stops at two rows, and 2 fails the test.
  if (*all == 1) grant_and_notify(state, user_id, "first-stone", 1);
  if (!event.server_id) return {};

  // Only the author's first message in the server can make it reach five authors.
  auto own = count(pool,
                   "SELECT COUNT(*) FROM (SELECT 1 FROM messages m JOIN channels c ON c.id = m.channel_id "
                   "WHERE m.author_id = ? AND c.server_id = ? LIMIT 2)",
                   user_id, *event.server_id);
  if (!own) return std::unexpected(std::move(own.error()));
  if (*own != 1) return {};
  // The inner LIMIT caps the result at 5, so a server with seven authors also passes the check
  // below. The grant is then attempted again for each new author, but the upsert leaves the held
  // badge alone.
  auto authors = count(pool,
                       "SELECT COUNT(*) FROM (SELECT DISTINCT m.author_id FROM messages m JOIN channels c "
                       "ON c.id = m.channel_id WHERE c.server_id = ? LIMIT 5)",  // keeper_authors
                       *event.server_id);
  if (!authors) return std::unexpected(std::move(authors.error()));
  if (*authors < keeper_authors) return {};
  auto owner = pool.query_optional<std::string>("SELECT owner_id FROM servers WHERE id = ?", *event.server_id);
  if (!owner) return std::unexpected(std::move(owner.error()));
  // Both the badge and its message go to the owner, who may be someone other than the author in
  // user_id.
  if (*owner) grant_and_notify(state, **owner, "keeper", 1);
  return {};
}

db::Result<void> evaluate(const AppState& state, std::string_view user_id, const ReportFiled& event) {
  if (event.kind == "feature") {
    grant_and_notify(state, user_id, "trailblazer", 1);
    return {};
  }
  if (event.kind != "bug") return {};
  // The event only says which badge to look at; the tier comes from the stored reports. With the
  // fifth bug report stored the count is 5 and the tier 2.
  auto bugs = bug_report_count(*state.db, user_id);
  if (!bugs) return std::unexpected(std::move(bugs.error()));
  grant_and_notify(state, user_id, "bughunter", tier_for(bughunter_thresholds, *bugs));
  return {};
}

db::Result<void> evaluate(const AppState& state, std::string_view user_id, const StreamSessionEnded& event) {
  auto seconds = stream_seconds(*state.db, user_id);
  if (!seconds) return std::unexpected(std::move(seconds.error()));
  // The total covers stored sessions of every role: 5000 earlier seconds plus a stored session of
  // 1000 make 6000, which is tier 2.
  grant_and_notify(state, user_id, "signal-booster", tier_for(signal_booster_thresholds, *seconds));
  // Judged by this one session's own role and length, not by the total, so many short sessions
  // never add up to it.
  if (event.role == "sharer" && event.duration_s >= lighthouse_seconds) grant_and_notify(state, user_id, "lighthouse", 1);
  return {};
}

}  // namespace

int tier_for(const Thresholds& thresholds, std::int64_t value) {
  int tier = 0;
  // Counts thresholds instead of stopping at the first miss: 7 against 1, 5 and 15 reaches two, so
  // the tier is 2, and a value equal to a threshold reaches it.
  for (std::int64_t threshold : thresholds) {
    if (value >= threshold) ++tier;
  }
  return tier;
}

db::Result<std::int64_t> bug_report_count(db::Pool& pool, std::string_view user_id) {
  return pool.query_one<std::int64_t>("SELECT COUNT(*) FROM reports WHERE user_id = ? AND kind = 'bug'", user_id);
}

db::Result<std::int64_t> stream_seconds(db::Pool& pool, std::string_view user_id) {
  // SUM over no rows is NULL, which COALESCE turns into 0. A payload without duration_s adds
  // nothing, as SUM skips NULL.
  return pool.query_one<std::int64_t>(
      "SELECT COALESCE(SUM(CAST(json_extract(payload, '$.duration_s') AS INTEGER)), 0) FROM stream_sessions "
      "WHERE user_id = ?",
      user_id);
}

db::Result<std::vector<BadgeItem>> read_badges(db::Pool& pool, std::string_view user_id) {
  auto rows = pool.query_all<std::string, std::int64_t, std::string>(
      "SELECT badge_id, tier, granted_at FROM user_badges WHERE user_id = ? ORDER BY granted_at", user_id);
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<BadgeItem> items;
  items.reserve(rows->size());
  for (auto& [badge_id, tier, granted_at] : *rows) items.push_back({std::move(badge_id), tier, std::move(granted_at)});
  return items;
}

namespace {

// Keeps a failed read apart from a plain "off", which lets EnabledSettings avoid remembering a
// failure. The outer optional is empty when the user has no settings row, and that counts as off.
db::Result<bool> read_enabled(db::Pool& pool, std::string_view user_id) {
  auto enabled = pool.query_optional<bool>("SELECT badges_enabled FROM user_settings WHERE user_id = ?", user_id);
  if (!enabled) return std::unexpected(std::move(enabled.error()));
  return *enabled && **enabled;
}

}  // namespace

bool badges_enabled(db::Pool& pool, std::string_view user_id) { return read_enabled(pool, user_id).value_or(false); }

EnabledSettings::EnabledSettings(std::shared_ptr<db::Pool> pool, std::size_t capacity)
    : pool_(std::move(pool)), capacity_(std::max<std::size_t>(capacity, 1)) {
  // Remembered answers go stale only through the pool's commit count, so watching has to start
  // before the first answer is stored.
  pool_->watch_tables({"user_settings"});
}

bool EnabledSettings::enabled(std::string_view user_id) {
  // Taken before the read: an answer read after a commit that this count misses is kept under an
  // older count, and so never trusted once the commit is counted.
  const std::uint64_t commits = pool_->watched_commits();
  {
    const std::lock_guard lock(mutex_);
    // Answers count only if no watched commit has happened since they were read; otherwise the
    // whole memory is passed over, whichever user the commit concerned.
    if (commits_ == commits) {
      if (auto found = answers_.find(user_id); found != answers_.end()) return found->second;
    }
  }
  // Read without holding the mutex, so a slow database does not hold up threads whose answers are
  // already remembered. Two threads may therefore read the same user at once, which costs only a
  // second query.
  auto read = read_enabled(*pool_, user_id);
  if (!read) return false;
  const std::lock_guard lock(mutex_);
  // If this thread saw 7 commits while another has already stored answers under 8, its own answer
  // may be outdated: it serves this call but is not stored.
  if (commits < commits_) return *read;  // another event kept newer answers meanwhile
  // A newer count makes every remembered answer doubtful, so all are dropped and the new count
  // becomes the one they are kept under. A full memory is emptied the same way, with the count
  // unchanged.
  if (commits != commits_ || answers_.size() >= capacity_) {
    answers_.clear();
    commits_ = commits;
  }
  answers_.insert_or_assign(std::string(user_id), *read);
  return *read;
}

db::Result<bool> grant(db::Pool& pool, std::string_view user_id, std::string_view badge_id, int tier,
                       Timestamp granted_at) {
  // Lets callers pass on a computed tier without checking whether any threshold was reached.
  if (tier <= 0) return false;
  auto changed = pool.execute(upgrade_only_upsert, user_id, badge_id, tier, format_stored_timestamp(granted_at));
  if (!changed) return std::unexpected(std::move(changed.error()));
  return *changed > 0;
}

void handle_event(const AppState& state, std::string_view user_id, const BadgeEvent& event) {
  // Checked before any counting, so an event from a user with badges off costs no more than this
  // lookup.
  const bool enabled =
      state.badge_settings ? state.badge_settings->enabled(user_id) : badges_enabled(*state.db, user_id);
  if (!enabled) return;
  // The overload is chosen at compile time for each type in BadgeEvent; a type added there without
  // its own evaluate does not compile.
  auto evaluated = std::visit([&](const auto& e) { return evaluate(state, user_id, e); }, event);
  if (!evaluated) log::error("badge event for {} failed: {}", user_id, evaluated.error().message);
}

db::Result<std::int64_t> backfill_grant(db::Connection& conn, std::string_view badge_id,
                                        const std::vector<Candidate>& candidates,
                                        const std::set<std::string, std::less<>>& enabled,
                                        std::string_view granted_at) {
  std::int64_t changed = 0;
  for (const auto& [user_id, tier] : candidates) {
    // Checks `enabled` again for each candidate, so a query that returned too many users would
    // still grant nothing to those with badges off.
    if (tier < 1 || enabled.empty() || !enabled.contains(user_id)) continue;
    auto rows = conn.execute(upgrade_only_upsert, user_id, badge_id, tier, granted_at);
    if (!rows) return std::unexpected(std::move(rows.error()));
    // Adds 1 for a new or raised badge and 0 where the upsert found an equal or higher tier.
    changed += *rows;
  }
  return changed;
}

db::Result<std::int64_t> backfill(db::Pool& pool, Timestamp now) {
  // Formatted once, so all grants of one run carry the same timestamp.
  const std::string granted_at = format_stored_timestamp(now);
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(std::move(conn.error()));
  // Everyone with badges on, with the tier of every badge each holds.
  auto held_rows = conn->query_all<std::string, std::optional<std::string>, std::optional<std::int64_t>>(
      "SELECT s.user_id, b.badge_id, b.tier FROM user_settings s LEFT JOIN user_badges b ON b.user_id = s.user_id "
      "WHERE s.badges_enabled = 1");
  if (!held_rows) return std::unexpected(std::move(held_rows.error()));
  std::set<std::string, std::less<>> enabled;
  // The keys are views, not copies: the user part points into `enabled` and the badge part into
  // `held_rows`. Both must outlive this map and keep their strings unchanged; adding to a std::set
  // does not move its existing elements.
  std::map<std::pair<std::string_view, std::string_view>, std::int64_t> held;  // (user, badge) -> tier
  for (const auto& [user_id, badge_id, tier] : *held_rows) {
    // A user with three badges appears in three rows, but the insert hands back the one stored
    // string each time. A user with none appears once with NULL badge columns and is only added to
    // `enabled`.
    const auto& user = *enabled.insert(user_id).first;
    if (badge_id && tier) held[{user, *badge_id}] = *tier;
  }

  std::int64_t total = 0;
  for (const BackfillQuery& query : backfill_queries) {
    db::JsonIdList open_users;
    for (const std::string& user_id : enabled) {
      const auto found = held.find({user_id, query.badge_id});
      // For a badge with top tier 3, a holder of tier 2 is still open and a holder of tier 3 is
      // left out.
      if (found == held.end() || found->second < query.top_tier) open_users.add(user_id);
    }
    // Once everyone holds a badge at its top tier, its query is not run at all.
    if (open_users.empty()) continue;
    auto candidates = read_candidates(*conn, query, open_users.json());
    if (!candidates) return std::unexpected(std::move(candidates.error()));
    // The snapshot may be older than a grant made by a live event meanwhile; the upsert compares
    // with the row as it is now, so such a grant is never lowered.
    auto changed = backfill_grant(*conn, query.badge_id, *candidates, enabled, granted_at);
    if (!changed) return std::unexpected(std::move(changed.error()));
    total += *changed;
  }
  if (total > 0) log::info("badges: backfill granted/upgraded {} trail marker(s)", total);
  return total;
}

}  // namespace tovik::badges
