/*
 * Checks the two badge routes, the holder's own list with progress and the list others see,
 * against a small seeded database. The fixture's constructor stores badges, reports and stream
 * sessions, and set_badges then changes the holder's setting between calls, so one request can be
 * compared before and after. The own list ignores that setting, while the public one follows it.
 */
#include <gtest/gtest.h>

#include "server/routes/badges.hpp"
#include "tests/routes/messaging_fixture.hpp"

namespace tovik::routes::testing {
namespace {

namespace b = routes::badge_routes;

class BadgeRoutes : public MessagingTest {
 protected:
  BadgeRoutes() {
    exec(R"sql(
      INSERT INTO user_badges (user_id, badge_id, tier, granted_at) VALUES
        ('alice', 'bughunter', 2, '2024-03-01T00:00:00+00:00'),
        ('alice', 'founding-stone', 1, '2024-01-01T00:00:00+00:00'),
        ('owner', 'keeper', 1, '2024-02-01T00:00:00+00:00');
      INSERT INTO reports (id, user_id, kind, body, created_at) VALUES
        ('r1', 'alice', 'bug', 'b', '2024-01-01T00:00:00+00:00'), ('r2', 'alice', 'feature', 'b', '2024-01-01T00:00:00+00:00');
      INSERT INTO stream_sessions (id, user_id, role, created_at, payload) VALUES
        ('s1', 'alice', 'viewer', '2024-01-01T00:00:00+00:00', '{"duration_s":90}'),
        ('s2', 'alice', 'sharer', '2024-01-01T00:00:00+00:00', '{"duration_s":30.7}'),
        ('s3', 'alice', 'sharer', '2024-01-01T00:00:00+00:00', '{}');
    )sql");
  }
  void set_badges(const std::string& user, bool on) {
    // The upsert allows repeated calls for one user: once the row exists, a call changes
    // badges_enabled alone.
    exec("INSERT INTO user_settings (user_id, badges_enabled, updated_at) VALUES ('" + user + "', " +
         (on ? "1" : "0") + ", '2024-01-01T00:00:00+00:00') ON CONFLICT(user_id) DO UPDATE SET badges_enabled = excluded.badges_enabled");
  }
};

TEST_F(BadgeRoutes, OwnBadgesComeWithProgressWhateverTheSetting) {
  // The earlier grant comes first although it was inserted second. Only the report of kind bug
  // counts. Sessions of both roles add up, 90 + 30.7 and nothing for the empty payload, and the
  // result is cut to 120, not rounded to 121.
  const auto expected = boost::json::parse(
      R"({"badges":[{"badge_id":"founding-stone","tier":1,"granted_at":"2024-01-01T00:00:00+00:00"},)"
      R"({"badge_id":"bughunter","tier":2,"granted_at":"2024-03-01T00:00:00+00:00"}],)"
      R"("progress":{"bug_reports":1,"stream_seconds":120}})");
  EXPECT_EQ(call(&b::my_badges, "alice").json, expected);
  set_badges("alice", false);
  EXPECT_EQ(call(&b::my_badges, "alice").json, expected);
  EXPECT_EQ(call(&b::my_badges, "bob").json,
            boost::json::parse(R"({"badges":[],"progress":{"bug_reports":0,"stream_seconds":0}})"));
  EXPECT_EQ(call(&b::my_badges, "").status, 401u);
}

TEST_F(BadgeRoutes, OthersSeeBadgesOnlyWhileTheHolderHasThemOn) {
  const auto shown = [&](const std::string& viewer, const std::string& holder) {
    const auto answer = call(&b::user_badges_public, viewer, {holder});
    EXPECT_EQ(answer.status, 200u);
    return answer.json.at("badges").as_array().size();
  };
  // The owner does hold a badge, keeper, so the empty list comes from the setting.
  EXPECT_EQ(shown("bob", "owner"), 0u) << "no settings row";
  EXPECT_EQ(shown("bob", "alice"), 0u);
  set_badges("alice", true);
  EXPECT_EQ(shown("bob", "alice"), 2u);
  EXPECT_FALSE(call(&b::user_badges_public, "bob", {"alice"}).json.as_object().contains("progress"));
  set_badges("alice", false);
  EXPECT_EQ(shown("alice", "alice"), 0u) << "the public view of oneself follows the setting too";
  EXPECT_EQ(shown("bob", "nobody"), 0u);
}

}  // namespace
}  // namespace tovik::routes::testing
