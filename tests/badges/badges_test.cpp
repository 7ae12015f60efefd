/*
 * Tests how badges are earned, by single events and by a backfill over stored data. Tests write
 * messages, reports and stream sessions straight into the database, then either call handle_event
 * for one user or run backfill for all. The outcome is read from the stored badges and from the
 * "badge_granted" frames that reach a broker connection. Rows have to be stored before the event
 * that concerns them, since storing a row here raises no event. Users whose badges are off earn
 * nothing for themselves, though their messages still count for a server's owner.
 */
#include "server/badges/engine.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <functional>

#include "tests/auth/account_db.hpp"

namespace tovik::badges {
namespace {

using Rows = std::vector<std::pair<std::string, std::int64_t>>;

// The tier is the number of thresholds that the value has reached, equality included: with {1, 5,
// 15}, 14 has reached 1 and 5 and gives tier 2, while 15 gives tier 3.
TEST(TierFor, CountsReachedThresholds) {
  const Thresholds bug{1, 5, 15};
  const std::pair<std::int64_t, int> cases[] = {{0, 0}, {1, 1}, {4, 1}, {5, 2}, {14, 2}, {15, 3}, {1000, 3}};
  for (auto [value, tier] : cases) EXPECT_EQ(tier_for(bug, value), tier) << value;
  const Thresholds seconds{600, 6000, 60000};
  EXPECT_EQ(tier_for(seconds, 599), 0);
  EXPECT_EQ(tier_for(seconds, 600), 1);
  EXPECT_EQ(tier_for(seconds, 60000), 3);
}

// Adds writers for the rows that badges are counted from. They only insert, so a test decides
// itself when, and whether, handle_event is told.
class BadgeDb : public auth::testing::AccountDb {
 protected:
  void message(const std::string& id, const std::string& channel, const std::string& author) {
    // The counter is raised for each message whatever its channel, so no two messages of a test
    // share a sequence number.
    ASSERT_TRUE(pool().execute("INSERT INTO messages (id, channel_id, author_id, content, nonce, sequence, created_at) "
                               "VALUES (?, ?, ?, 'hi', '', ?, '2024-01-01T00:00:00+00:00')",
                               id, channel, author, ++sequence_));
  }
  void report(const std::string& id, const std::string& user, const std::string& kind) {
    ASSERT_TRUE(pool().execute("INSERT INTO reports (id, user_id, kind, body, created_at) "
                               "VALUES (?, ?, ?, 'b', '2024-01-01T00:00:00+00:00')",
                               id, user, kind));
  }
  // The payload is stored as given, which lets tests leave out the duration or store text that is
  // not JSON.
  void stream(const std::string& id, const std::string& user, const std::string& role, const std::string& payload) {
    ASSERT_TRUE(pool().execute("INSERT INTO stream_sessions (id, user_id, role, created_at, payload) "
                               "VALUES (?, ?, ?, '2024-01-01T00:00:00+00:00', ?)",
                               id, user, role, payload));
  }
  // The "badge_granted" frames that reached a connection of the user since the last call, as
  // (badge, tier).
  Rows granted_frames(ws::NewConnection& connection) {
    Rows out;
    ws::OutboundFrame frame;
    // Popping takes the frames off the queue, so a second call without new grants returns nothing.
    // Tests rely on this to tie a frame to the step just made.
    while (connection.receiver.pop(frame) == ws::FrameQueue::Pop::frame) {
      const auto value = boost::json::parse(frame->text());
      // A frame of another type fails the test; it is not skipped.
      EXPECT_EQ(value.at("type"), "badge_granted");
      out.emplace_back(value.at("data").at("badge_id").as_string(), value.at("data").at("tier").as_int64());
    }
    return out;
  }
  // Also goes into the message ids that the keeper test builds.
  int sequence_ = 0;
};

TEST_F(BadgeDb, BugReportsRaiseTheTierOnlyAtThresholds) {
  // The third argument switches the user's badges on. Left out, they count as off.
  add_user("a", "2024-01-01T00:00:01+00:00", true);
  auto connection = state_.broker->add_connection("a");
  std::vector<int> announced_at;
  // Going to 16 shows that nothing more is announced past the last threshold.
  for (int n = 1; n <= 16; ++n) {
    report("r" + std::to_string(n), "a", "bug");
    // The event names only the kind of report, so the new row must already be stored to be
    // counted.
    handle_event(state_, "a", ReportFiled{"bug"});
    // Draining the queue in each round makes n the number of the very report that raised the tier.
    if (!granted_frames(connection).empty()) announced_at.push_back(n);
  }
  EXPECT_EQ(announced_at, (std::vector<int>{1, 5, 15}));
  // Three rises leave one row at the highest tier, not one row for each tier.
  EXPECT_EQ(badges_of("a"), (Rows{{"bughunter", 3}}));

  report("f1", "a", "feature");
  handle_event(state_, "a", ReportFiled{"feature"});
  handle_event(state_, "a", ReportFiled{"other"});
  // Two events give one frame: the "other" kind earns nothing.
  EXPECT_EQ(granted_frames(connection), (Rows{{"trailblazer", 1}}));

  add_user("off", "2024-01-01T00:00:02+00:00");
  report("r-off", "off", "bug");
  handle_event(state_, "off", ReportFiled{"bug"});
  EXPECT_TRUE(badges_of("off").empty());
}

TEST_F(BadgeDb, StreamedSecondsOfBothRolesAndLongSharesCount) {
  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::int64_t>> sessions;  // role, seconds; the last one just ended
    Rows badges;
  } cases[] = {
      {"599 s", {{"sharer", 300}, {"viewer", 299}}, {}},
      {"600 s", {{"sharer", 300}, {"viewer", 300}}, {{"signal-booster", 1}}},
      {"long view", {{"viewer", 7200}}, {{"signal-booster", 2}}},
      {"hour share", {{"sharer", 3600}}, {{"lighthouse", 1}, {"signal-booster", 1}}},
      {"short share", {{"sharer", 3599}}, {{"signal-booster", 1}}},
      {"many", {{"viewer", 59999}, {"viewer", 1}}, {{"signal-booster", 3}}},
  };
  int user = 0;
  for (const auto& c : cases) {
    // A new user for each case keeps the seconds of one case out of the sums of the next.
    const std::string id = "u" + std::to_string(++user);
    add_user(id, "2024-01-01T00:00:01+00:00", true);
    int session = 0;
    // All sessions are stored, but only the last is announced. In "many", 59999 + 1 seconds reach
    // the third threshold, so the sum is taken over the stored rows and not from the event alone.
    for (const auto& [role, seconds] : c.sessions)
      stream(id + "-" + std::to_string(++session), id, role, "{\"duration_s\":" + std::to_string(seconds) + "}");
    const auto& [role, seconds] = c.sessions.back();
    // The role decides about "lighthouse": a share of 3600 seconds earns it, one of 3599 does not,
    // and neither does a view of 7200. Both roles add to "signal-booster".
    handle_event(state_, id, StreamSessionEnded{seconds, role});
    EXPECT_EQ(badges_of(id), c.badges) << c.name;
  }
}

TEST_F(BadgeDb, FirstMessagesGiveFirstStoneAndTheFifthAuthorMakesTheOwnerAKeeper) {
  add_user("owner", "2024-01-01T00:00:00+00:00");  // badges off: the owner's setting is not asked
  // Only w4 has badges off, which separates what an author earns from what the author's message
  // does for the owner.
  for (int i = 1; i <= 6; ++i) add_user("w" + std::to_string(i), "2024-01-01T00:00:01+00:00", i != 4);
  seed::server(pool(), "s1", "owner", {.name = "S"});
  seed::channel(pool(), "c1", "s1", {.name = "general"});
  seed::channel(pool(), "c2", "s1", {.name = "other"});
  ASSERT_TRUE(pool().execute_batch(
      "INSERT INTO dm_channels (id, user1_id, user2_id, created_at, status) "
      "VALUES ('dm', 'w1', 'w2', '2024-01-01T00:00:00+00:00', 'accepted');"));
  // Both connections are open before the first post, so that the frames sent by the events have
  // somewhere to arrive.
  auto owner = state_.broker->add_connection("owner");
  auto first = state_.broker->add_connection("w1");
  const auto post = [&](const std::string& author, const std::string& channel, bool in_server = true) {
    // The id takes the counter before message() raises it, so an author who posts twice in one
    // channel still gets two ids.
    message(author + "-" + channel + std::to_string(sequence_), channel, author);
    // A direct message is announced without a server, so it can give "first-stone" but concerns no
    // owner.
    handle_event(state_, author, MessageSent{in_server ? std::optional<std::string>("s1") : std::nullopt});
  };

  post("w1", "dm", false);
  EXPECT_EQ(granted_frames(first), (Rows{{"first-stone", 1}}));
  post("w1", "c1");
  EXPECT_EQ(granted_frames(first), Rows{}) << "not the first message anywhere";
  // Authors are counted over the whole server, not by channel: w1, w2 and w4 write in c1, w3 in
  // c2, and together they make four.
  post("w2", "c1");
  post("w3", "c2");
  post("w4", "c1");  // the fifth distinct author's message, but w4 has badges off
  EXPECT_EQ(granted_frames(owner), Rows{});
  post("w3", "c1");  // not w3's first message in the server
  EXPECT_EQ(granted_frames(owner), Rows{});
  // w5 is the fifth distinct author. That is true only if w3's message in the other channel and
  // w4's, sent with badges off, both count.
  post("w5", "c1");
  EXPECT_EQ(granted_frames(owner), (Rows{{"keeper", 1}}));
  post("w6", "c1");
  // A sixth author changes nothing: the badge is held already and is not announced again.
  EXPECT_EQ(granted_frames(owner), Rows{});
  EXPECT_EQ(badges_of("owner"), (Rows{{"keeper", 1}}));
  EXPECT_TRUE(badges_of("w4").empty());
}

TEST_F(BadgeDb, BackfillGrantsWhatStoredDataEarnsToUsersWithBadgesOn) {
  add_user("a", "2024-01-01T00:00:01+00:00", true);
  add_user("b", "2024-01-01T00:00:02+00:00", true);
  add_user("off", "2024-01-01T00:00:03+00:00", false);
  add_user("none", "2024-01-01T00:00:04+00:00");
  set_badges("off", false);
  // These accounts serve as message authors. Dated 2030, they sign up after the four users under
  // test and leave their ranks alone.
  for (const char* author : {"a", "b", "off", "none"}) add_user(std::string("w-") + author, "2030-01-01T00:00:00+00:00");
  seed::server(pool(), "s1", "a", {.name = "S"});
  seed::channel(pool(), "c1", "s1", {.name = "general"});
  // Five distinct authors in the server's channel make its owner a keeper.
  message("m1", "c1", "b");
  message("m2", "c1", "w-a");
  message("m3", "c1", "w-b");
  message("m4", "c1", "w-off");
  message("m5", "c1", "w-none");
  // The message and the feature report below would earn "off" badges if the setting were on, so
  // the empty result further down means something.
  message("m6", "c1", "off");
  for (int i = 0; i < 5; ++i) report("r" + std::to_string(i), "b", "bug");
  report("f1", "a", "feature");
  report("f2", "off", "feature");
  // The share alone earns "lighthouse". With the view below it makes 3600 + 2400 = 6000 seconds,
  // exactly the second threshold of "signal-booster".
  stream("s1", "a", "sharer", R"({"duration_s":3600})");
  stream("s2", "a", "viewer", R"({"duration_s":2400})");
  // Two hours watched reach tier 2 of "signal-booster" but give no "lighthouse", as the role is
  // viewer.
  stream("s3", "b", "viewer", R"({"duration_s":7200})");
  // A session without duration_s adds nothing and is no error, unlike a payload that is not JSON.
  stream("s4", "b", "sharer", R"({"other":1})");

  auto granted = backfill(pool(), tovik::now());
  ASSERT_TRUE(granted.has_value()) << granted.error().message;

  // The built-in assistant account was created first, so "a" has signup rank 2 and "b" rank 3.
  EXPECT_EQ(badges_of("a"), (Rows{{"first-users", 3}, {"founding-stone", 1}, {"keeper", 1}, {"lighthouse", 1},
                                  {"signal-booster", 2}, {"trailblazer", 1}}));
  EXPECT_EQ(badges_of("b"), (Rows{{"bughunter", 2}, {"first-stone", 1}, {"first-users", 3}, {"founding-stone", 1},
                                  {"signal-booster", 2}}));
  EXPECT_TRUE(badges_of("off").empty());
  EXPECT_TRUE(badges_of("none").empty());
  // Six badges for "a" and five for "b". A badge counts once even when it starts above tier 1, as
  // b's "bughunter" does at 2.
  EXPECT_EQ(*granted, 11);

  auto again = backfill(pool(), tovik::now());
  ASSERT_TRUE(again.has_value());
  // Running the backfill again over the same data grants nothing, so it can be repeated.
  EXPECT_EQ(*again, 0);

  // A badge held below its top tier is still counted: ten more bug reports make fifteen.
  for (int i = 5; i < 15; ++i) report("r" + std::to_string(i), "b", "bug");
  auto raised = backfill(pool(), tovik::now());
  ASSERT_TRUE(raised.has_value());
  // Only "bughunter" went up, from 2 to 3; badges that stay at their tier are not counted.
  EXPECT_EQ(*raised, 1);
  EXPECT_EQ(badges_of("b")[0], (std::pair<std::string, std::int64_t>{"bughunter", 3}));
}

TEST_F(BadgeDb, BackfillRanksSignUpsUpToTheThousandth) {
  // 998 accounts before the built-in assistant (rank 999), then two made at the same instant:
  // "early" is the 1000th by its smaller id, "late" the 1001st.
  ASSERT_TRUE(pool().execute_batch(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 998) "
      "INSERT INTO users (id, username, password_hash, display_name, created_at) "
      "SELECT printf('u%04d', i), printf('u%04d', i), 'x', 'U', '2023-06-01T00:00:00+00:00' FROM n"));
  // "late" is inserted first, so insertion order would rank the two the wrong way round. Only the
  // id can break the tie in the way expected.
  add_user("late", "2024-02-01T00:00:00+00:00", true);
  add_user("early", "2024-02-01T00:00:00+00:00", true);
  // The first 998 share one creation time, and their zero-padded ids sort like their numbers, so
  // u0010 has rank 10. Tier 3 ends at rank 10, tier 2 at 100 and tier 1 at 1000.
  const std::pair<std::string, std::int64_t> ranks[] = {
      {"u0010", 3}, {"u0011", 2}, {"u0100", 2}, {"u0101", 1}, {"early", 1}, {"late", 0}};
  // The bulk insert wrote no settings, so badges are switched on for just the users that are
  // checked.
  for (const auto& [user, tier] : ranks) set_badges(user, true);
  ASSERT_TRUE(backfill(pool(), tovik::now()).has_value());
  for (const auto& [user, tier] : ranks) {
    Rows expected{{"founding-stone", 1}};
    // "first-users" goes in front because the expected rows are in order of badge id. Rank 1001
    // still earns "founding-stone".
    if (tier > 0) expected.insert(expected.begin(), {"first-users", tier});
    EXPECT_EQ(badges_of(user), expected) << user;
  }
}

TEST_F(BadgeDb, TiersOnlyRise) {
  add_user("a", "2024-01-01T00:00:01+00:00", true);
  // The text 'then' stands where a time belongs, so any rewrite of the row would show even if the
  // tier stayed 3.
  ASSERT_TRUE(pool().execute("INSERT INTO user_badges (user_id, badge_id, tier, granted_at) "
                             "VALUES ('a', 'bughunter', 3, 'then')"));
  // One report earns tier 1 only, below the tier 3 already held.
  report("r1", "a", "bug");
  ASSERT_TRUE(backfill(pool(), tovik::now()).has_value());
  auto kept = pool().query_one<std::int64_t, std::string>(
      "SELECT tier, granted_at FROM user_badges WHERE user_id = 'a' AND badge_id = 'bughunter'");
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(*kept, (std::tuple<std::int64_t, std::string>{3, "then"}));

  // The result tells whether anything was raised: a lower tier, tier 0 and a tier already held
  // give false, and only the first grant of "trailblazer" gives true.
  EXPECT_EQ(grant(pool(), "a", "bughunter", 2, tovik::now()), false);
  EXPECT_EQ(grant(pool(), "a", "bughunter", 0, tovik::now()), false);
  EXPECT_EQ(grant(pool(), "a", "trailblazer", 1, tovik::now()), true);
  EXPECT_EQ(grant(pool(), "a", "trailblazer", 1, tovik::now()), false);
}

TEST_F(BadgeDb, SignUpEventGrantsOnlyWhenBadgesAreOn) {
  add_user("quiet", "2024-01-01T00:00:01+00:00");
  handle_event(state_, "quiet", SignedUp{});
  EXPECT_TRUE(badges_of("quiet").empty());

  add_user("keen", "2024-01-01T00:00:02+00:00", true);
  handle_event(state_, "keen", SignedUp{});
  // At most the assistant and "quiet" signed up earlier, so the rank lies within the first ten,
  // which is tier 3.
  EXPECT_EQ(badges_of("keen"), (Rows{{"first-users", 3}, {"founding-stone", 1}}));
}

// The remembered setting follows every way the row changes, each seen by the first ask after it,
// and the answers of other users stay their own.
TEST_F(BadgeDb, RememberedSettingsSeeEachChangeAtTheNextAsk) {
  // The memory exists before the users do, so what it knows of them can only come from later asks
  // and changes.
  EnabledSettings settings(state_.db);
  add_user("a", "2024-01-01T00:00:01+00:00");
  add_user("b", "2024-01-01T00:00:02+00:00", true);
  const auto in_transaction = [&](std::string_view sql, bool commit) {
    auto tx = db::begin_immediate(pool());
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(tx->conn().execute(sql).has_value());
    // Without a commit the transaction is rolled back when tx goes out of scope.
    if (commit) {
      ASSERT_TRUE(tx->commit().has_value());
    }
  };
  // The steps run in order on one memory, and a_enabled is the state after each. "asked again"
  // changes nothing and repeats the question.
  const struct {
    const char* change;
    std::function<void()> apply;
    bool a_enabled;
  } steps[] = {
      {"no settings row", [] {}, false},
      {"asked again", [] {}, false},
      {"row inserted, badges on", [&] { set_badges("a", true); }, true},
      {"switched off", [&] { set_badges("a", false); }, false},
      {"switched on in a transaction", [&] { in_transaction("UPDATE user_settings SET badges_enabled = 1 WHERE user_id = 'a'", true); }, true},
      {"a change rolled back", [&] { in_transaction("UPDATE user_settings SET badges_enabled = 0 WHERE user_id = 'a'", false); }, true},
      {"every row deleted", [&] { ASSERT_TRUE(pool().execute("DELETE FROM user_settings")); }, false},
  };
  for (const auto& step : steps) {
    step.apply();
    EXPECT_EQ(settings.enabled("a"), step.a_enabled) << step.change;
    // Asking the table directly checks the expected value too, so a step that failed to change the
    // row can't pass unnoticed.
    EXPECT_EQ(settings.enabled("a"), badges_enabled(pool(), "a")) << step.change;
  }
  // "b" had badges on and is asked about here for the first time, after the DELETE that named no
  // user.
  EXPECT_FALSE(settings.enabled("b")) << "b's row went with the others";
  set_badges("b", true);
  EXPECT_TRUE(settings.enabled("b"));
  EXPECT_FALSE(settings.enabled("a"));
}

TEST_F(BadgeDb, AMessageAfterSwitchingBadgesOnIsEvaluated) {
  // With this set, handle_event is tested together with the remembered settings and not only with
  // the table.
  state_.badge_settings = std::make_shared<EnabledSettings>(state_.db);
  add_user("a", "2024-01-01T00:00:01+00:00");
  auto connection = state_.broker->add_connection("a");
  message("m1", "dm", "a");
  handle_event(state_, "a", MessageSent{});
  EXPECT_EQ(granted_frames(connection), Rows{}) << "badges off";
  set_badges("a", true);
  // No second message is stored: m1 is still the only one, so "first-stone" is earned now although
  // it was passed over while badges were off.
  handle_event(state_, "a", MessageSent{});
  EXPECT_EQ(granted_frames(connection), (Rows{{"first-stone", 1}}));
}

TEST_F(BadgeDb, BackfillStopsAtTheFirstDatabaseError) {
  add_user("a", "2024-01-01T00:00:01+00:00", true);
  // The payload can't be read as JSON, which makes a query over stream sessions fail and not just
  // skip the row.
  stream("s1", "a", "sharer", "not json");
  auto granted = backfill(pool(), tovik::now());
  EXPECT_FALSE(granted.has_value());
  // Badges before the failing query were granted and stay.
  EXPECT_EQ(badges_of("a"), (Rows{{"first-users", 3}, {"founding-stone", 1}}));
}

}  // namespace
}  // namespace tovik::badges
