/*
 * Drives Housekeeping one pass at a time and checks what each pass removes, sends and logs. The
 * fixture joins a real database file with a fake set of services and two clocks moved by hand, so
 * a test sets the fake's inputs, shifts wall_ or mono_, calls run_pass and then reads the fake's
 * records or the tables. Steps are scheduled by counting passes, not by elapsed time, which is why
 * many tests loop to an exact pass number. The HousekeepingApp tests at the end use the real
 * application state and broker instead of the fake.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "server/base/app_state.hpp"
#include "server/base/log.hpp"
#include "server/db/schema.hpp"
#include "server/db/written_objects.hpp"
#include "server/app/housekeeping.hpp"
#include "server/base/oauth_state_map.hpp"
#include "server/http/rate_limit.hpp"
#include "server/ws/broker.hpp"
#include "server/ws/dm_call_registry.hpp"
#include "tests/db/db_fixture.hpp"
#include "tests/db/s3_stand_in.hpp"

namespace tovik::housekeeping {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using db::testing::expect_ok;

// Holds two kinds of members: inputs that a test fills in before a pass, such as calls, online and
// connected, and records that the overrides append to. Nothing is locked, because the tests call
// run_pass directly on their own thread.
class FakeServices : public Services {
 public:
  struct Sent {
    std::string user_id;
    model::WsServerMessage message;
  };

  // The time argument is left unnamed and unrecorded; only the two age limits are checked here.
  // The HousekeepingApp test covers their effect on real entries.
  void drop_sign_ins(seconds results_age, seconds pending_age, SteadyTime) override {
    sign_in_ages.emplace_back(results_age, pending_age);
  }
  std::vector<DmCall> dm_calls() override { return calls; }
  // Notes the attempt before answering, so a refused removal still shows. That lets a test tell a
  // call that was never tried from one that was tried and turned down.
  bool remove_unaccepted_dm_call(const DmCall& call) override {
    removal_attempts.push_back(call.dm_channel_id);
    return !accepted_meanwhile.contains(call.dm_channel_id);
  }
  void send_to_user(const std::string& user_id, const model::WsServerMessage& message) override {
    sent.push_back({user_id, message});
  }
  void sweep_scheduled_events(Timestamp now) override { event_sweeps.push_back(now); }
  // Counts the lookup even when the list is empty, so the counter shows that the subscription step
  // ran.
  std::vector<std::string> online_user_ids() override {
    ++online_lookups;
    return online;
  }
  // The error text matters: the failed reconcile test expects it word for word at the end of the
  // log line.
  std::expected<void, std::string> reconcile_user_subscriptions(const std::string& user_id) override {
    if (failing_reconcile.contains(user_id)) return std::unexpected("failed to load memberships: boom");
    return {};
  }
  void unsubscribe_all_for_user(const std::string& user_id) override { dropped.push_back(user_id); }
  // The count is how a test sees that the voice step ran, but the step asks only about users it
  // finds, so a voice_states row must exist.
  bool is_connected(const std::string& user_id) override {
    ++connection_checks;
    return connected.contains(user_id);
  }
  // A user missing from the map counts as not recently disconnected, the same as one never seen.
  // The ages are fixed values and do not grow when the clocks move.
  bool disconnected_within(const std::string& user_id, std::chrono::milliseconds duration) override {
    auto found = disconnected_ago.find(user_id);
    return found != disconnected_ago.end() && found->second < duration;
  }
  void broadcast_voice_state_remove(const std::string& user_id, const std::string& channel_id,
                                    const std::string& server_id) override {
    // Joins the three ids into one string, so a single vector comparison checks the arguments and
    // the order of calls.
    voice_removed.push_back(user_id + "/" + channel_id + "/" + server_id);
  }
  void clear_stream_presence(const std::string& user_id) override { streams_cleared.push_back(user_id); }
  void log_voice_diag(std::string_view event, const json::Object& data) override {
    diag.push_back(std::string(event) + " " + data.str());
  }
  void sweep_rate_limits() override { ++limit_sweeps; }

  std::vector<std::pair<seconds, seconds>> sign_in_ages;
  std::vector<DmCall> calls;
  std::set<std::string> accepted_meanwhile;
  std::vector<std::string> removal_attempts;
  std::vector<Sent> sent;
  std::vector<Timestamp> event_sweeps;
  std::vector<std::string> online;
  std::set<std::string> failing_reconcile;
  std::vector<std::string> dropped;
  std::set<std::string> connected;
  std::map<std::string, seconds> disconnected_ago;
  std::vector<std::string> voice_removed;
  std::vector<std::string> streams_cleared;
  std::vector<std::string> diag;
  int online_lookups = 0;
  int connection_checks = 0;
  int limit_sweeps = 0;
};

class HousekeepingTest : public ::testing::Test {
 protected:
  // Builds everything anew for each test: a schema in a temporary file, three users, one server
  // and one voice channel for later rows to refer to. The services come before Housekeeping
  // because it is handed them on construction.
  void SetUp() override {
    pool_ = db::Pool::create(db::testing::file_options(dir_.file()));
    expect_ok(db::schema::init_db(*pool_, {}, "secret", tovik::now()));
    expect_ok(pool_->execute_batch(
        "INSERT INTO users (id, username, password_hash, display_name, created_at) VALUES"
        " ('u1', 'ann', 'h', 'Ann', '2024-01-01'), ('u2', 'bob', 'h', 'Bob', '2024-01-01'),"
        " ('u3', 'cy', 'h', 'Cy', '2024-01-01');"
        "INSERT INTO servers (id, name, owner_id, encryption_key, created_at)"
        " VALUES ('s1', 'S', 'u1', '', '2024-01-01');"
        "INSERT INTO channels (id, server_id, name, channel_type, created_at)"
        " VALUES ('v1', 's1', 'voice', 'voice', '2024-01-01');"));
    services_ = std::make_shared<FakeServices>();
    // The lambdas read the members at each call, so changing wall_ or mono_ in a test takes effect
    // at the next pass without rebuilding anything.
    Clock clock{[this] { return wall_; }, [this] { return mono_; }};
    housekeeping_ = std::make_unique<Housekeeping>(pool_, services_, clock);
  }

  // Gives a time relative to wall_ in the stored "+00:00" form, for rows whose expiry the sweep
  // compares with the clock.
  std::string at(seconds offset) { return format_stored_timestamp(wall_ + offset); }

  db::testing::TempDir dir_;
  std::shared_ptr<db::Pool> pool_;
  std::shared_ptr<FakeServices> services_;
  Timestamp wall_ = sys_days{2025y / March / 10} + 12h;
  // Starts well above zero so that a test can subtract an hour and still have a positive time.
  SteadyTime mono_ = SteadyTime{} + 100h;
  std::unique_ptr<Housekeeping> housekeeping_;
};

TEST_F(HousekeepingTest, VoiceStepEveryFourthPassSubscriptionsEveryTwentieth) {
  services_->online = {"u1"};
  expect_ok(pool_->execute("INSERT INTO voice_states (user_id, channel_id, server_id, joined_at) "
                           "VALUES ('u1', 'v1', 's1', 'x')"));
  // Being connected keeps the row in place, so every later voice step finds it and checks the
  // connection again. Without that, the first sweep would delete the row and the counter would
  // stop.
  services_->connected = {"u1"};
  std::vector<int> voice_passes;
  std::vector<int> subscription_passes;
  // Comparing each counter before and after a pass shows which passes ran a step. Forty passes
  // cover ten rounds of the voice step and two of the subscription step, and on passes 20 and 40
  // both fall together.
  for (int pass = 1; pass <= 40; ++pass) {
    const int checks = services_->connection_checks;
    const int lookups = services_->online_lookups;
    housekeeping_->run_pass();
    if (services_->connection_checks > checks) voice_passes.push_back(pass);
    if (services_->online_lookups > lookups) subscription_passes.push_back(pass);
  }
  EXPECT_EQ(voice_passes, (std::vector<int>{4, 8, 12, 16, 20, 24, 28, 32, 36, 40}));
  EXPECT_EQ(subscription_passes, (std::vector<int>{20, 40}));
  EXPECT_EQ(services_->limit_sweeps, 40);
  EXPECT_EQ(services_->sign_in_ages.front(), std::make_pair(seconds(300), seconds(600)));
}

// Places calls on both sides of the limit: exactly 60 seconds stays and 61 goes. An accepted call
// stays however old it is.
TEST_F(HousekeepingTest, OnlyCallsStillRingingAfterSixtySecondsEnd) {
  services_->calls = {
      {"d-60", "a", "b", mono_ - 60s, false},
      {"d-61", "c", "d", mono_ - 61s, false},
      {"d-accepted", "e", "f", mono_ - 3600s, true},
      {"d-raced", "g", "h", mono_ - 90s, false},  // accepted between snapshot and removal
  };
  services_->accepted_meanwhile = {"d-raced"};
  housekeeping_->run_pass();
  // The young and the accepted call are not even tried, so they are filtered out from the
  // snapshot. The raced call is tried, and its refusal has to stop the messages.
  EXPECT_EQ(services_->removal_attempts, (std::vector<std::string>{"d-61", "d-raced"}));
  // Two messages for d-61, to the caller and then the callee, and none for d-raced. Asserted
  // rather than expected because the lines below index into the list.
  ASSERT_EQ(services_->sent.size(), 2u);
  const model::WsServerMessage ended{model::ws_server::DmCallEnded{"d-61"}};
  EXPECT_EQ(services_->sent[0].user_id, "c");
  EXPECT_EQ(services_->sent[1].user_id, "d");
  EXPECT_EQ(services_->sent[0].message, ended);
  EXPECT_EQ(services_->sent[1].message, ended);
}

TEST_F(HousekeepingTest, EveryPassSweepsEventsAtTheClocksTime) {
  housekeeping_->run_pass();
  wall_ += 15s;
  housekeeping_->run_pass();
  // The clock has moved on by now, so the first sweep is expected at wall_ - 15s.
  EXPECT_EQ(services_->event_sweeps, (std::vector<Timestamp>{wall_ - 15s, wall_}));
}

// Gives each user one situation: u1 is connected, u2 and u3 left 19 and 21 seconds ago, u4 was
// never seen, and u5 has a stream row without a voice row. Only u3 and u4 lose their voice rows.
TEST_F(HousekeepingTest, VoiceSweepRemovesPresenceOfUsersWhoLeft) {
  expect_ok(pool_->execute_batch(
      "INSERT INTO users (id, username, password_hash, display_name, created_at) VALUES"
      " ('u4', 'dee', 'h', 'Dee', '2024-01-01'), ('u5', 'eve', 'h', 'Eve', '2024-01-01');"
      "INSERT INTO voice_states (user_id, channel_id, server_id, joined_at) VALUES"
      " ('u1', 'v1', 's1', 'j1'), ('u2', 'v1', 's1', 'j2'), ('u3', 'v1', 's1', 'j3'),"
      " ('u4', 'v1', 's1', 'j4');"
      "INSERT INTO stream_states (user_id, server_id, channel_id, started_at) VALUES"
      " ('u1', 's1', 'v1', 'x'), ('u5', 's1', 'v1', 'x');"));
  // Two tickets around the boundary: the one that expired a second ago goes, while the one
  // expiring exactly now stays.
  expect_ok(pool_->execute("INSERT INTO pending_logins VALUES ('t-old', 'u1', ?), ('t-now', 'u1', ?)",
                           at(-1s), at(0s)));
  services_->connected = {"u1"};
  services_->disconnected_ago = {{"u2", 19s}, {"u3", 21s}};  // u4 was never seen

  // Four passes, since the voice step runs on the fourth.
  for (int pass = 0; pass < 4; ++pass) housekeeping_->run_pass();

  EXPECT_EQ(expect_ok(pool_->query_all<std::string>("SELECT user_id FROM voice_states ORDER BY user_id")),
            (std::vector<std::string>{"u1", "u2"}));
  EXPECT_EQ(services_->voice_removed, (std::vector<std::string>{"u3/v1/s1", "u4/v1/s1"}));
  ASSERT_EQ(services_->diag.size(), 2u);
  // The whole line is compared, so its keys must stay in alphabetical order. The value j3 shows
  // that the details come from the deleted row itself.
  EXPECT_EQ(services_->diag[0],
            "voice_state_cleanup {\"channel_id\":\"v1\",\"joined_at\":\"j3\","
            "\"reason\":\"periodic_sweep_disconnected_user\",\"rows_deleted\":1,"
            "\"server_id\":\"s1\",\"user_id\":\"u3\"}");
  // The stream row of u1 stays because that user is still in voice, which leaves u5 as the only
  // one cleared.
  EXPECT_EQ(services_->streams_cleared, std::vector<std::string>{"u5"});
  EXPECT_EQ(expect_ok(pool_->query_all<std::string>("SELECT ticket FROM pending_logins")),
            std::vector<std::string>{"t-now"});
}

TEST_F(HousekeepingTest, FailedVoiceQueryIsReportedAndTicketsStillGo) {
  expect_ok(pool_->execute("INSERT INTO pending_logins VALUES ('t-old', 'u1', ?)", at(-60s)));
  // Renaming the table makes the sweep's query fail with a real database error, without a fake
  // database.
  expect_ok(pool_->execute_batch("ALTER TABLE voice_states RENAME TO voice_states_away;"));
  // The first three passes run before the capture starts, so the captured text belongs to the pass
  // with the voice step.
  for (int pass = 0; pass < 3; ++pass) housekeeping_->run_pass();
  ::testing::internal::CaptureStderr();
  housekeeping_->run_pass();
  const std::string errors = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(errors, "periodic voice sweep query failed: no such table: voice_states\n");
  EXPECT_EQ(expect_ok(pool_->query_one<std::int64_t>("SELECT COUNT(*) FROM pending_logins")), 0);
}

TEST_F(HousekeepingTest, FailedReconcileDropsThatUsersSubscriptions) {
  services_->online = {"u1", "u2"};
  services_->failing_reconcile = {"u2"};
  // Stops one short of the twentieth pass, so that the reconcile falls inside the capture.
  for (int pass = 0; pass < 19; ++pass) housekeeping_->run_pass();
  ::testing::internal::CaptureStderr();
  housekeeping_->run_pass();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "periodic reconcile failed for user u2: failed to load memberships: boom\n");
  // The reconcile of u1 succeeds, so one user's failure must not cost another user's
  // subscriptions.
  EXPECT_EQ(services_->dropped, std::vector<std::string>{"u2"});
}

// The first pass judges every file written before the start; later ones also leave alone what is
// younger than the orphan grace, since an upload writes its bytes before its row.
TEST_F(HousekeepingTest, OrphanedFilesGoAtTheFirstPassThenHourlyOnceOlderThanTheGrace) {
  const std::filesystem::path uploads = dir_.file("uploads");
  std::filesystem::create_directories(uploads);
  const auto place = [&](const std::string& name, Timestamp written) {
    // The temporary stream closes at the end of this statement. The write time has to be set after
    // that, because a later flush would replace it with the real time.
    std::ofstream(uploads / name) << "bytes";
    std::filesystem::last_write_time(uploads / name, std::chrono::file_clock::from_sys(written));
  };
  const auto present = [&](const std::string& name) { return std::filesystem::exists(uploads / name); };
  const std::string before = "0b000000-0000-4000-8000-000000000001";
  const std::string after = "0b000000-0000-4000-8000-000000000002";
  // One second either side of wall_, which is the start time of the Housekeeping built below.
  place(before, wall_ - 1s);
  place(after, wall_ + 1s);
  // Built here because the fixture's object has no upload directory. It also begins its own count
  // of passes, so the next pass is its first.
  Housekeeping housekeeping(pool_, services_, Clock{[this] { return wall_; }, [this] { return mono_; }}, Timings{},
                            uploads.string());

  housekeeping.run_pass();
  EXPECT_FALSE(present(before)) << "left by an earlier run";
  EXPECT_TRUE(present(after));

  // The second file is now 4 min 59 s old. The 240 passes end on pass 241, the next one to sweep
  // files after pass 1; the clock stands still meanwhile, so only the count brings the sweep
  // round.
  wall_ += 5min;
  for (int pass = 0; pass < 240; ++pass) housekeeping.run_pass();
  EXPECT_TRUE(present(after)) << "younger than the grace at the hourly pass";

  // Makes the file 1 h 4 min 59 s old, past the grace. The 239 passes stop at pass 480 to show
  // that age alone does not remove it before the sweep on pass 481.
  wall_ += 1h;
  for (int pass = 0; pass < 239; ++pass) housekeeping.run_pass();
  EXPECT_TRUE(present(after)) << "not yet the next hourly pass";
  housekeeping.run_pass();
  EXPECT_FALSE(present(after));
}

// Objects follow the files' schedule: judged at the first pass when written before the start,
// hourly once older than the grace too. A sweep that fails is one line of the log.
TEST_F(HousekeepingTest, OrphanedObjectsFollowTheFilesScheduleAndAFailedSweepIsLoggedOnce) {
  tovik::testing::S3StandIn s3;
  ASSERT_TRUE(s3.ready()) << "the loopback S3 server did not start (npm ci in tests/node)";
  auto written = std::make_shared<db::WrittenObjects>(pool_, Clock{[this] { return wall_; }});
  s3.note_in(written);
  const std::string before = "0d000000-0000-4000-8000-000000000001";
  const std::string after = "0d000000-0000-4000-8000-000000000002";
  const std::string kept = "0d000000-0000-4000-8000-000000000003";
  const Timestamp start = wall_;
  // Moves the clock before each upload so that the object is noted as written at the chosen time.
  // The clock has to be put back to start afterwards, before Housekeeping is built.
  for (const auto& [id, written_at] : {std::pair{before, start - 60s}, {kept, start - 60s}, {after, start + 120s}}) {
    wall_ = written_at;
    ASSERT_TRUE(s3.storage->upload_attachment(id, "bytes", "application/octet-stream"));
  }
  wall_ = start;
  const auto present = [&](const std::string& id) { return s3.present("attachments/" + id); };

  // Hides the table the sweep depends on, so that the first pass fails and must leave every object
  // in place.
  expect_ok(pool_->execute_batch("ALTER TABLE written_objects RENAME TO written_objects_away;"));
  Housekeeping housekeeping(pool_, services_, Clock{[this] { return wall_; }, [this] { return mono_; }}, Timings{},
                            {}, s3.storage);
  ::testing::internal::CaptureStderr();
  housekeeping.run_pass();
  const std::string errors = ::testing::internal::GetCapturedStderr();
  const std::string failure = "orphaned object sweep failed";
  ASSERT_NE(errors.find(failure), std::string::npos) << errors;
  // Equal first and last positions mean that the text occurs exactly once.
  EXPECT_EQ(errors.find(failure), errors.rfind(failure)) << "logged more than once: " << errors;
  EXPECT_TRUE(present(before));
  expect_ok(pool_->execute_batch("ALTER TABLE written_objects_away RENAME TO written_objects;"));

  // The first object has already used up its first pass on the failure. A new one gets a first
  // pass again, with the same start time.
  Housekeeping fresh(pool_, services_, Clock{[this] { return wall_; }, [this] { return mono_; }}, Timings{}, {},
                     s3.storage);
  // This row has the object's id, so the bytes count as used. The object is as old as the one that
  // goes, which leaves the row as the only difference between them.
  expect_ok(pool_->execute("INSERT INTO soundboard_sounds (id, server_id, name, emoji, content_type, created_by, "
                           "created_at) VALUES (?, 's1', 'Horn', 'x', 'audio/ogg', 'u1', '2024-01-01')",
                           kept));
  fresh.run_pass();
  EXPECT_FALSE(present(before)) << "left by an earlier run";
  EXPECT_TRUE(present(kept)) << "a clip's bytes";
  EXPECT_TRUE(present(after));

  // Written at start + 120 s, the object is 3 minutes old at this sweep.
  wall_ += 5min;
  for (int pass = 0; pass < 240; ++pass) fresh.run_pass();
  EXPECT_TRUE(present(after)) << "younger than the grace at the hourly pass";

  wall_ += 1h;
  for (int pass = 0; pass < 240; ++pass) fresh.run_pass();
  EXPECT_FALSE(present(after));
  EXPECT_TRUE(present(kept));
}

// The same passes over the server's real state: sign-in maps, broker calls and limiters.
TEST(HousekeepingApp, SweepsSignInsVoiceStatesAndTickets) {
  // Nothing is faked here, so the clocks are real and the entries are given ages by backdating
  // them.
  db::testing::TempDir dir;
  auto state = std::make_shared<AppState>();
  state->db = db::Pool::create(db::testing::file_options(dir.file()));
  expect_ok(db::schema::init_db(*state->db, {}, "secret", tovik::now()));
  state->broker = std::make_shared<ws::ConnectionBroker>();
  state->oauth_results = std::make_shared<FinishedSignIns>();
  state->oauth_pending = std::make_shared<PendingSignIns>();
  state->auth_limiter = std::make_shared<RateLimiter>(10, 60);
  state->api_limiter = std::make_shared<RateLimiter>(120, 60);
  state->login_limiter = std::make_shared<RateLimiter>(5, 900);
  state->totp_limiter = std::make_shared<RateLimiter>(5, 900);

  // Taken once, so all ages are measured from the same instant. They grow a little before the
  // first pass: r-300 is then past its limit, while r-299 has just under a second left.
  const auto now = std::chrono::steady_clock::now();
  state->oauth_results->insert("r-299", {}, now - 299s);
  state->oauth_results->insert("r-300", {}, now - 300s);
  state->oauth_pending->insert("p-599", {}, now - 599s);
  state->oauth_pending->insert("p-600", {}, now - 600s);
  expect_ok(state->db->execute_batch(
      "INSERT INTO users (id, username, password_hash, display_name, created_at)"
      " VALUES ('u1', 'ann', 'h', 'Ann', '2024-01-01');"
      "INSERT INTO servers (id, name, owner_id, encryption_key, created_at)"
      " VALUES ('s1', 'S', 'u1', '', '2024-01-01');"
      "INSERT INTO channels (id, server_id, name, channel_type, created_at)"
      " VALUES ('v1', 's1', 'voice', 'voice', '2024-01-01');"
      "INSERT INTO voice_states (user_id, channel_id, server_id, joined_at)"
      " VALUES ('u1', 'v1', 's1', '2024-01-01T00:00:00+00:00');"
      "INSERT INTO pending_logins VALUES ('t1', 'u1', '2020-01-01T00:00:00+00:00');"));

  ws::DmCallState ringing;
  ringing.caller_id = "u1";
  ringing.callee_id = "u2";
  ringing.started_at = now - 61s;
  // A copy that differs only in the accepted flag, so the flag alone must account for the
  // different outcome.
  ws::DmCallState accepted = ringing;
  accepted.accepted = true;
  ASSERT_TRUE(state->broker->dm_calls().insert("d-ringing", ringing));
  ASSERT_TRUE(state->broker->dm_calls().insert("d-accepted", accepted));

  auto housekeeping = Housekeeping::for_app(state);
  // Three passes are enough for calls and sign-ins, which are swept on each pass, and stop just
  // before the voice step. The voice row checked below must therefore still be there.
  for (int pass = 0; pass < 3; ++pass) housekeeping->run_pass();
  EXPECT_FALSE(state->broker->dm_calls().get("d-ringing"));
  EXPECT_TRUE(state->broker->dm_calls().get("d-accepted"));
  EXPECT_TRUE(state->oauth_results->get("r-299"));
  EXPECT_FALSE(state->oauth_results->get("r-300"));
  EXPECT_TRUE(state->oauth_pending->get("p-599"));
  EXPECT_FALSE(state->oauth_pending->get("p-600"));
  EXPECT_EQ(expect_ok(state->db->query_one<std::int64_t>("SELECT COUNT(*) FROM voice_states")), 1);

  // The diagnostic line is read from standard output at debug level. Raising the level only now
  // keeps the setup and the earlier passes quiet.
  const log::ScopedLevel diagnostics(log::Level::debug);
  ::testing::internal::CaptureStdout();
  housekeeping->run_pass();
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(expect_ok(state->db->query_one<std::int64_t>("SELECT COUNT(*) FROM voice_states")), 0);
  EXPECT_EQ(expect_ok(state->db->query_one<std::int64_t>("SELECT COUNT(*) FROM pending_logins")), 0);
  // The text is matched only up to the time stamp, because that comes from the real clock and
  // cannot be predicted. The check after it covers the end of the line.
  EXPECT_TRUE(out.starts_with("[VOICE-DIAG] {\"data\":{\"channel_id\":\"v1\","
                              "\"joined_at\":\"2024-01-01T00:00:00+00:00\","
                              "\"reason\":\"periodic_sweep_disconnected_user\",\"rows_deleted\":1,"
                              "\"server_id\":\"s1\",\"user_id\":\"u1\"},"
                              "\"event\":\"voice_state_cleanup\",\"ts\":\""))
      << out;
  EXPECT_TRUE(out.ends_with("\"}\n")) << out;
}

// A sweep removes only the ringing call it saw: one rung again in the same conversation since, or
// accepted since, stays.
TEST(HousekeepingApp, RemovesOnlyTheRingingCallItSaw) {
  auto state = std::make_shared<AppState>();
  state->broker = std::make_shared<ws::ConnectionBroker>();
  const auto services = app_services(state);
  const auto now = std::chrono::steady_clock::now();
  ws::DmCallState ringing;
  ringing.caller_id = "u1";
  ringing.callee_id = "u2";
  ringing.started_at = now - 61s;
  ASSERT_TRUE(state->broker->dm_calls().insert("d1", ringing));
  // The snapshot is taken once and used for all cases, playing the part of a sweep that looked
  // before the call changed.
  const auto seen = services->dm_calls();
  ASSERT_EQ(seen.size(), 1u);

  struct Case {
    const char* what;
    ws::DmCallState current;
    bool removed;
  };
  // Each variant changes one thing against the snapshot: the start time, the direction of the call
  // or the accepted flag.
  ws::DmCallState rung_again = ringing;
  rung_again.started_at = now;
  ws::DmCallState other_way = ringing;
  std::swap(other_way.caller_id, other_way.callee_id);
  ws::DmCallState accepted = ringing;
  accepted.accepted = true;
  const Case cases[] = {{"rung again", rung_again, false},
                        {"rung by the other", other_way, false},
                        {"accepted", accepted, false},
                        {"still the same", ringing, true}};
  for (const auto& [what, current, removed] : cases) {
    // A case that is not removed leaves its call behind, so the entry is cleared before the next
    // one is put in.
    state->broker->dm_calls().remove("d1");
    ASSERT_TRUE(state->broker->dm_calls().insert("d1", current));
    // Checks the answer and the registry separately, since a removal could report one thing and do
    // another.
    EXPECT_EQ(services->remove_unaccepted_dm_call(seen[0]), removed) << what;
    EXPECT_EQ(!state->broker->dm_calls().get("d1"), removed) << what;
  }
}

}  // namespace
}  // namespace tovik::housekeeping
