/*
 * Runs the scheduled-event sweep against a seeded database and checks which events it reminds
 * about, cancels or completes. The tests place events at offsets from the fixture's clock, open
 * listeners for some users, sweep, then compare the frames received with the stored columns.
 * Reading a listener's frames or types also empties it, so a later check sees just what arrived
 * since the last read.
 */
#include <gtest/gtest.h>

#include "server/events/sweep.hpp"
#include "tests/routes/events_fixture.hpp"

namespace tovik::routes::testing {
namespace {

using namespace std::chrono_literals;

class EventSweep : public EventsTest {
 protected:
  // The time comes from the fixture's clock, which no test here moves, so a repeated sweep acts
  // differently only because stored rows have changed.
  void sweep() { tovik::events::sweep_scheduled_events(state_, state_.clock.wall()); }
};

TEST_F(EventSweep, RemindersFollowTheTenMinuteWindowOncePerStartTime) {
  // The window excludes the start itself and includes its far edge: 600s ahead is reminded, while
  // 0s and 601s are not.
  add_event("e-600", "scheduled", 600s);
  add_event("e-now", "scheduled", 0s);
  add_event("e-601", "scheduled", 601s);
  // Inside the window at 300s, but the final 1 stores it as already reminded, so it must stay
  // silent.
  add_event("e-done", "scheduled", 300s, std::nullopt, std::nullopt, 1);
  add_event("e-active", "active", 300s);
  for (const char* event : {"e-600", "e-now", "e-601", "e-done", "e-active"}) mark(event, "bob");
  mark("e-600", "alice");
  auto bob = listen("bob", {});
  auto bob_again = listen("bob", {});
  auto alice = listen("alice", {});

  sweep();
  const auto frames = bob->frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0], boost::json::parse(R"({"type":"scheduled_event_reminder","data":{"event_id":"e-600",)"
                                          R"("name":"Event e-600","starts_at":"2025-03-10T12:10:00Z"}})"));
  EXPECT_EQ(bob_again->frames(), frames) << "every connection of the user";
  EXPECT_EQ(alice->types(), std::vector<std::string>{"scheduled_event_reminder"});
  EXPECT_EQ(column("e-600", "reminded"), "1");
  EXPECT_EQ(column("e-now", "reminded"), "0");
  EXPECT_EQ(column("e-601", "reminded"), "0");

  // e-600 is still exactly 600s away, so only its stored reminded flag keeps this sweep quiet.
  sweep();
  EXPECT_EQ(bob->types(), std::vector<std::string>{});

  // A new start time re-arms the reminder.
  ASSERT_EQ(send_json(&event_routes::update_event, "alice",
                      R"({"starts_at":")" + format_timestamp(wall_ + 5min) + R"("})",
                      {"e-600"})
                .status,
            200u);
  (void)bob->frames();
  sweep();
  EXPECT_EQ(bob->types(), std::vector<std::string>{"scheduled_event_reminder"});
}

TEST_F(EventSweep, RemindersReachOnlyUsersWhoMayStillSeeTheEvent) {
  add_event("outside", "scheduled", 300s);
  add_event("secret", "scheduled", 300s, "backroom");
  for (const char* user : {"bob", "carol", "mod"}) {
    mark("outside", user);
    mark("secret", user);
  }
  auto bob = listen("bob", {});
  auto carol = listen("carol", {});  // marked interest, but is no member of s
  auto mod = listen("mod", {});

  sweep();
  EXPECT_EQ(bob->types(), std::vector<std::string>{"scheduled_event_reminder"}) << "only the external event";
  EXPECT_EQ(carol->types(), std::vector<std::string>{});
  EXPECT_EQ(mod->types(), (std::vector<std::string>{"scheduled_event_reminder", "scheduled_event_reminder"}));
  // The flag belongs to the event, not to each user: it is set even though bob and carol were
  // passed over.
  EXPECT_EQ(column("secret", "reminded"), "1");
}

TEST_F(EventSweep, ReminderWaitsWhenInterestedUsersCannotBeRead) {
  add_event("e1", "scheduled", 300s);
  mark("e1", "bob");
  auto bob = listen("bob", {});
  // Renaming the table makes the lookup of interested users fail. The flag has to stay 0, or the
  // next sweep would skip the event and bob would never be reminded.
  exec("ALTER TABLE event_rsvps RENAME TO event_rsvps_away");
  sweep();
  EXPECT_EQ(column("e1", "reminded"), "0");
  EXPECT_EQ(bob->types(), std::vector<std::string>{});

  exec("ALTER TABLE event_rsvps_away RENAME TO event_rsvps");
  sweep();
  EXPECT_EQ(column("e1", "reminded"), "1");
  EXPECT_EQ(bob->types(), std::vector<std::string>{"scheduled_event_reminder"});
}

TEST_F(EventSweep, MissedEventsCancelAndFinishedOnesComplete) {
  // Cancelling needs more than eight hours of lateness: at exactly 8h "recent" stays scheduled,
  // one second more cancels "late".
  add_event("late", "scheduled", -(8h + 1s));
  add_event("recent", "scheduled", -8h);
  // An end equal to the current time already counts as finished, whereas one a second ahead does
  // not.
  add_event("ends-now", "active", -1h, "backroom", 0s);
  add_event("ends-later", "active", -1h, std::nullopt, 1s);
  // Without an end time an active event is left running, however long ago it began.
  add_event("no-end", "active", -10h);
  add_event("closed", "canceled", -10h, std::nullopt, -9h);
  mark("late", "bob");
  mark("late", "alice");
  auto bob = member("bob");
  auto mod = member("mod");

  sweep();
  EXPECT_EQ(column("late", "status"), "canceled");
  EXPECT_EQ(column("recent", "status"), "scheduled");
  EXPECT_EQ(column("ends-now", "status"), "completed");
  EXPECT_EQ(column("ends-later", "status"), "active");
  EXPECT_EQ(column("no-end", "status"), "active");
  EXPECT_EQ(column("closed", "status"), "canceled");

  const auto frames = bob->frames();
  ASSERT_EQ(frames.size(), 1u) << "bob may not view backroom";
  EXPECT_EQ(text(frames[0].at("type")), "scheduled_event_updated");
  const auto& canceled = frames[0].at("data").at("event");
  EXPECT_EQ(canceled.at("id"), "late");
  EXPECT_EQ(canceled.at("status"), "canceled");
  EXPECT_EQ(canceled.at("interested_count"), 2);
  // False even though bob marked this event, while the count of 2 does include him.
  EXPECT_EQ(canceled.at("im_interested"), false);
  // The clock stands at 12:00:00, and 8h 1s earlier is 03:59:59.
  EXPECT_EQ(canceled.at("starts_at"), "2025-03-10T03:59:59Z");
  const auto seen = mod->frames();
  ASSERT_EQ(seen.size(), 2u);
  // Index 1 relies on the cancellation being sent before the completion.
  EXPECT_EQ(seen[1].at("data").at("event").at("status"), "completed");

  // A manager's restart of a finished event is completed again by the next sweep.
  exec("UPDATE scheduled_events SET status = 'active' WHERE id = 'ends-now'");
  // The stored end still equals the clock, so the event completes again; "late" is already
  // canceled and sends no second frame.
  sweep();
  EXPECT_EQ(column("ends-now", "status"), "completed");
  EXPECT_EQ(column("late", "status"), "canceled");
  EXPECT_EQ(mod->types(), std::vector<std::string>{"scheduled_event_updated"});
}

}  // namespace
}  // namespace tovik::routes::testing
