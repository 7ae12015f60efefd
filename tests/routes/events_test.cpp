/*
 * Scheduled-event routes are exercised here from creation to deletion, each test checking up to
 * three results of a request: the answer's status and error text, the rows left in the database,
 * and the frames that reach connected listeners. Starting states are seeded through add_event,
 * mark and exec, which bypass the routes, so a test can begin with a completed event or with a
 * mark the route would refuse. The Events helpers then send the request as a named user. A
 * listener has to be opened before the request it should observe, and reading its frames or types
 * empties it, so a later read covers only what arrived since.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/routes/events_fixture.hpp"

namespace tovik::routes::testing {
namespace {

namespace ev = routes::event_routes;
using namespace std::chrono_literals;
using boost::json::object;

class Events : public EventsTest {
 protected:
  // The body is passed as raw JSON text rather than as an object, so a test can tell an absent
  // key, a null and an empty string apart.
  Answer update(const std::string& user, const std::string& event_id, const std::string& body) {
    return send_json(&ev::update_event, user, body, {event_id});
  }
  // The braces give, in order, path parameters, query, body, content type and headers. A nullopt
  // body sends none at all, which differs from sending an empty one.
  Answer list(const std::string& user, const std::string& server = "s") {
    return send(&ev::list_events, user, {{server}, {}, std::nullopt, {}, {}});
  }
  Answer get(const std::string& user, const std::string& event_id) {
    return send(&ev::get_event, user, {{event_id}, {}, std::nullopt, {}, {}});
  }
  Answer remove(const std::string& user, const std::string& event_id) {
    return send(&ev::delete_event, user, {{event_id}, {}, std::nullopt, {}, {}});
  }
  // Both handlers must have the same function type, because the conditional picks one pointer to
  // pass on to send().
  Answer rsvp(const std::string& user, const std::string& event_id, bool interested) {
    return send(interested ? &ev::set_rsvp : &ev::clear_rsvp, user, {{event_id}, {}, std::nullopt, {}, {}});
  }

  // Answer order is kept, so comparing the result with a list checks the sorting as well as which
  // events are present.
  static std::vector<std::string> ids(const Answer& answer) {
    std::vector<std::string> out;
    for (const auto& event : answer.json.as_array()) out.push_back(text(event.at("id")));
    return out;
  }
};

// Several bodies break more than one rule, so the error shows which check runs first. Carol's
// blank name and unknown type still give the membership refusal, and alice's 101-character name is
// reported before her missing location. Moving a check in the handler can therefore fail a row
// even though every rule is still enforced.
TEST_F(Events, CreationRefusalsComeInOrderAndStoreNothing) {
  // Deriving both times from wall_ makes the boundary rows exact: a start equal to now is refused
  // as not in the future, and an end equal to the start is refused as not after it.
  const std::string now = format_timestamp(wall_);
  const std::string later = format_timestamp(wall_ + 1h);
  const struct {
    std::string user;
    std::string server;
    object body;
    unsigned status;
    std::string error;
  } cases[] = {
      {"carol", "s", {{"name", ""}, {"location_type", "x"}}, 403, "Not a member of this server"},
      {"carol", "nowhere", {{"name", "n"}, {"location_type", "external"}}, 403, "Not a member of this server"},
      {"alice", "off", {{"name", "n"}, {"location_type", "external"}, {"location", "l"}}, 404,
       "Events are not enabled for this server"},
      {"alice", "s", {{"name", "  "}, {"location_type", "x"}}, 400, "Event name cannot be empty"},
      {"alice", "s", {{"name", std::string(101, 'n')}, {"location_type", "external"}}, 400,
       "Event name must be at most 100 characters"},
      {"alice", "s", {{"name", "n"}, {"location_type", "external"}, {"location", " \t"}}, 400,
       "A location is required for external events"},
      {"alice", "s", {{"name", "n"}, {"location_type", "external"}}, 400, "A location is required for external events"},
      {"alice", "s", {{"name", "n"}, {"location_type", "voice"}}, 400, "A voice channel is required"},
      {"alice", "s", {{"name", "n"}, {"location_type", "voice"}, {"channel_id", "general"}}, 400,
       "Channel is not a voice channel in this server"},
      {"alice", "s", {{"name", "n"}, {"location_type", "Voice"}, {"channel_id", "stage"}}, 400, "Invalid location type"},
      {"bob", "s", {{"name", "n"}, {"location_type", "external"}, {"location", "l"}}, 403,
       "Missing permission to create events"},
      {"alice", "s", {{"name", "n"}, {"location_type", "voice"}, {"channel_id", "gated"}}, 403,
       "Missing permission to create events"},
      {"alice", "s", {{"name", "n"}, {"location_type", "external"}, {"location", "l"}, {"starts_at", "tomorrow"}}, 400,
       "Invalid start time"},
      {"alice", "s", {{"name", "n"}, {"location_type", "external"}, {"location", "l"}, {"starts_at", now}}, 400,
       "Start time must be in the future"},
      {"alice", "s",
       {{"name", "n"}, {"location_type", "external"}, {"location", "l"}, {"starts_at", later}, {"ends_at", "soon"}},
       400, "Invalid end time"},
      {"alice", "s",
       {{"name", "n"}, {"location_type", "external"}, {"location", "l"}, {"starts_at", later}, {"ends_at", later}},
       400, "End time must be after the start time"},
  };
  for (const auto& c : cases) {
    const auto answer = create(c.user, c.body, c.server);
    // The body is printed on failure because most rows share user and server and differ only
    // there.
    EXPECT_EQ(answer.status, c.status) << boost::json::serialize(c.body);
    EXPECT_EQ(answer.error(), c.error) << boost::json::serialize(c.body);
  }
  // Counted once after the loop, since a row stored by any of the refused requests would still be
  // there.
  EXPECT_EQ(count("SELECT COUNT(*) FROM scheduled_events"), 0);
}

// A creation with padded text, an offset time and a channel that does not apply has to come out
// the same in the answer, the stored row and the frame sent to bob.
TEST_F(Events, CreationStoresTrimmedUtcFieldsAndTellsTheServer) {
  auto bob = member("bob");
  // Each value calls for a conversion: 15:30:00.5 at +02:00 is 13:30:00.500 UTC, an empty end time
  // becomes null, and the stage channel is dropped because an external event has none.
  const auto answer = create("alice", {{"name", "  Game night "},
                                       {"description", "  bring snacks "},
                                       {"location_type", "external"},
                                       {"channel_id", "stage"},
                                       {"location", " The pub "},
                                       {"starts_at", "2025-03-10T15:30:00.5+02:00"},
                                       {"ends_at", ""}});
  ASSERT_EQ(answer.status, 201u) << answer.body;
  // The id is generated by the route, so it is read from the answer and spliced into the expected
  // JSON.
  const std::string id = text(answer.json.at("id"));
  // Comparing the whole object means that a field added to the answer, or lost from it, fails here
  // too; the order of the keys does not matter.
  EXPECT_EQ(answer.json, boost::json::parse(R"({"id":")" + id + R"(","server_id":"s","creator_id":"alice",)"
                                            R"("name":"Game night","description":"bring snacks",)"
                                            R"("location_type":"external","channel_id":null,"location":"The pub",)"
                                            R"("starts_at":"2025-03-10T13:30:00.500Z","ends_at":null,)"
                                            R"("status":"scheduled","cover_image":null,)"
                                            R"("created_at":"2025-03-10T12:00:00Z","interested_count":0,)"
                                            R"("im_interested":false})"));
  // The column holds the same instant as the answer but ends in +00:00 where the answer ends in Z,
  // so the two forms cannot be compared as text.
  EXPECT_EQ(column(id, "starts_at"), "2025-03-10T13:30:00.500+00:00");
  EXPECT_EQ(column(id, "channel_id"), "NULL");
  EXPECT_EQ(column(id, "reminded"), "0");
  const auto frames = bob->frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(text(frames[0].at("type")), "scheduled_event_created");
  // The broadcast event must equal the creator's answer in every field, im_interested included.
  EXPECT_EQ(frames[0].at("data").at("event"), answer.json);

  // A description of spaces alone is trimmed to nothing and has to be stored as NULL, not as an
  // empty string.
  const auto blank = create("alice", {{"name", "n"}, {"description", " "}, {"location_type", "external"},
                                      {"location", "l"}});
  ASSERT_EQ(blank.status, 201u);
  EXPECT_EQ(column(text(blank.json.at("id")), "description"), "NULL");
}

// A voice event takes both its creation right and its audience from its channel. Bob, who is
// refused an external event in the refusal table, may create one in open-stage, while backroom
// events are announced to mod but not to him.
TEST_F(Events, VoiceEventsFollowTheirChannelsRightsAndAudience) {
  auto bob = member("bob");
  auto mod = member("mod");
  // A right the roles lack comes from the channel's override, and the notice reaches only viewers.
  const auto open = create("bob", {{"name", "Jam"}, {"location_type", "voice"}, {"channel_id", "open-stage"},
                                   {"location", " stage left "}});
  ASSERT_EQ(open.status, 201u) << open.body;
  EXPECT_EQ(text(open.json.at("channel_id")), "open-stage");
  // Unlike an external event, which loses its channel, a voice event keeps a given location,
  // trimmed.
  EXPECT_EQ(text(open.json.at("location")), "stage left");
  // These reads also empty both listeners, so the checks at the end see only what the backroom
  // requests caused.
  EXPECT_EQ(bob->types(), std::vector<std::string>{"scheduled_event_created"});
  EXPECT_EQ(mod->types(), std::vector<std::string>{"scheduled_event_created"});

  const auto hidden = create("mod", {{"name", "Secret"}, {"location_type", "voice"}, {"channel_id", "backroom"}});
  ASSERT_EQ(hidden.status, 403u) << "mod may not create events anywhere";
  const auto owned = create("owner", {{"name", "Secret"}, {"location_type", "voice"}, {"channel_id", "backroom"}});
  ASSERT_EQ(owned.status, 201u);
  EXPECT_EQ(bob->types(), std::vector<std::string>{}) << "bob may not view backroom";
  // Exactly one frame is expected after two attempts, which shows that mod's own refused creation
  // announced nothing.
  EXPECT_EQ(mod->types(), std::vector<std::string>{"scheduled_event_created"});
}

// Scheduled and active events count toward the limit of 100, completed and canceled ones do not.
TEST_F(Events, OpenEventLimitHoldsAndIgnoresClosedEvents) {
  // Even numbers become scheduled and odd ones active, 50 and 49 rows, so a limit that counted
  // only one of the two states would let the 101st creation through.
  for (int i = 0; i < 99; ++i) add_event("open" + std::to_string(i), i % 2 ? "active" : "scheduled", 3600s);
  // With these ten closed rows the table holds 109 events; counting them would refuse the 100th
  // open one below.
  for (int i = 0; i < 5; ++i) {
    add_event("done" + std::to_string(i), "completed", -3600s);
    add_event("off" + std::to_string(i), "canceled", -3600s);
  }
  EXPECT_EQ(create("alice", {{"name", "100th"}, {"location_type", "external"}, {"location", "l"}}).status, 201u);
  const auto refused = create("alice", {{"name", "101st"}, {"location_type", "external"}, {"location", "l"}});
  EXPECT_EQ(refused.status, 409u);
  EXPECT_EQ(refused.error(), "This server has reached the maximum number of events");
}

// Counting the open events and inserting the new one have to act as a single step. If two requests
// could both read 99 before either inserted, the server would end up with 101.
TEST_F(Events, OpenEventLimitHoldsForParallelCreations) {
  for (int i = 0; i < 95; ++i) add_event("open" + std::to_string(i), "scheduled", 3600s);
  // Any status other than 201 or 409 raises neither counter, so the expected 5 and 7 also prove
  // that all 12 requests ended in one of those two ways.
  std::atomic<int> created{0}, refused{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 12; ++i) {
    // Capturing by reference works because the threads are joined below, before the counters are
    // read or go out of scope.
    threads.emplace_back([&] {
      const auto answer = create("alice", {{"name", "race"}, {"location_type", "external"}, {"location", "l"}});
      if (answer.status == 201u) ++created;
      if (answer.status == 409u) ++refused;
    });
  }
  for (auto& thread : threads) thread.join();
  // With 95 events open, 5 of the 12 requests fit under the limit of 100 and the other 7 are
  // refused.
  EXPECT_EQ(created, 5);
  EXPECT_EQ(refused, 7);
  EXPECT_EQ(count("SELECT COUNT(*) FROM scheduled_events"), 100);
}

TEST_F(Events, ManagingNeedsManageEventsOrTheCreatorsOwnRight) {
  // After the start offset come the channel, the end offset, the reminded flag and the creator.
  // Alice created both events, so the different results for her come from the channel alone.
  add_event("voice", "scheduled", 3600s, "gated", std::nullopt, 0, "alice");
  add_event("outside", "scheduled", 3600s, std::nullopt, std::nullopt, 0, "alice");
  const struct {
    std::string user;
    std::string event;
    unsigned status;
  } cases[] = {
      {"alice", "outside", 200},  // creator with CREATE_EVENTS
      {"alice", "voice", 403},    // creator, but the channel denies her CREATE_EVENTS
      {"mod", "voice", 200},      // MANAGE_EVENTS manages any event
      {"bob", "outside", 403},    // neither
      {"carol", "outside", 403},  // not a member
      {"alice", "missing", 404},
  };
  // An empty object changes no field yet still passes through the permission check, which makes it
  // enough to test the right to update.
  for (const auto& c : cases) {
    EXPECT_EQ(update(c.user, c.event, "{}").status, c.status) << c.user << " updates " << c.event;
    // A successful deletion answers 204 where an update answers 200; refusals carry the same
    // status on both routes.
    EXPECT_EQ(remove(c.user, c.event).status, c.status == 200 ? 204u : c.status) << c.user << " deletes " << c.event;
    // A permitted case has just deleted its event, so it is put back for the rows that follow.
    // Without this, bob's request for "outside" would give 404 instead of the 403 under test.
    if (c.status == 200) add_event(c.event, "scheduled", 3600s, c.event == "voice" ? std::optional<std::string>("gated") : std::nullopt);
  }
  // Both refusals are 403, so the texts are needed to tell a missing right from missing
  // membership.
  EXPECT_EQ(update("bob", "outside", "{}").error(), "Missing permission to manage this event");
  EXPECT_EQ(update("carol", "outside", "{}").error(), "Not a member of this server");
}

// Every body pairs valid changes with one invalid value, so a handler that wrote fields as it
// validated them would leave a trace in the row.
TEST_F(Events, RefusedUpdateChangesNothing) {
  add_event("e", "scheduled", 3600s);
  // The description and the reminded flag get values of their own here, so that clearing or
  // resetting either one by mistake becomes visible.
  exec("UPDATE scheduled_events SET description = 'kept', reminded = 1 WHERE id = 'e'");
  const struct {
    std::string body;
    std::string error;
  } cases[] = {
      {R"({"name":"New","starts_at":"later"})", "Invalid start time"},
      {R"({"name":"New","description":"gone","ends_at":"never"})", "Invalid end time"},
      {R"({"name":"New","location":"elsewhere","status":"Active"})", "Invalid status"},
      {R"({"name":"\u0007","status":"active"})", "Event name cannot contain control characters"},
  };
  for (const auto& c : cases) {
    const auto answer = update("alice", "e", c.body);
    EXPECT_EQ(answer.status, 400u) << c.body;
    EXPECT_EQ(answer.error(), c.error) << c.body;
  }
  // The row is read after all four refusals; "Event e" and "Somewhere" are the values add_event
  // gave it.
  EXPECT_EQ(column("e", "name"), "Event e");
  EXPECT_EQ(column("e", "description"), "kept");
  EXPECT_EQ(column("e", "location"), "Somewhere");
  EXPECT_EQ(column("e", "status"), "scheduled");
  EXPECT_EQ(column("e", "reminded"), "1");
}

// An absent key leaves its field alone, while null, an empty string or a blank one clears it.
// Bob's frames are read only at the end, to match them with the three updates.
TEST_F(Events, UpdateWritesPresentFieldsAndTellsTheServer) {
  // The reminded flag starts at 1 so the test can show that only the update with a start time
  // resets it.
  add_event("e", "scheduled", 3600s, std::nullopt, 3600s + 1800s, 1);
  exec("UPDATE scheduled_events SET description = 'kept' WHERE id = 'e'");
  auto bob = member("bob");

  auto answer = update("alice", "e", R"({"location":"  The park "})");
  ASSERT_EQ(answer.status, 200u) << answer.body;
  EXPECT_EQ(column("e", "description"), "kept") << "an absent key leaves the field";
  EXPECT_EQ(column("e", "location"), "The park");
  EXPECT_EQ(column("e", "reminded"), "1");

  // A null description and an empty end time both end as NULL, and 09:00 at -05:00 is stored as
  // 14:00 UTC.
  answer = update("alice", "e", R"({"description":null,"ends_at":"","starts_at":"2025-03-11T09:00:00-05:00",)"
                                R"("name":" Renamed "})");
  ASSERT_EQ(answer.status, 200u) << answer.body;
  EXPECT_EQ(column("e", "description"), "NULL");
  EXPECT_EQ(column("e", "ends_at"), "NULL");
  EXPECT_EQ(column("e", "starts_at"), "2025-03-11T14:00:00+00:00");
  EXPECT_EQ(column("e", "reminded"), "0") << "a new start time re-arms the reminder";
  EXPECT_EQ(text(answer.json.at("name")), "Renamed");

  // Creation refuses an external event with a blank location, but an update may clear the one it
  // has.
  answer = update("alice", "e", R"({"location":" "})");
  EXPECT_EQ(column("e", "location"), "NULL") << "an external event may lose its location";

  const auto frames = bob->frames();
  ASSERT_EQ(frames.size(), 3u);
  for (const auto& frame : frames) EXPECT_EQ(text(frame.at("type")), "scheduled_event_updated");
  EXPECT_EQ(frames[2].at("data").at("event"), answer.json);
}

// The notice belongs to the change into active, not to the value itself, and whether a marked user
// may see the event is judged when it goes live.
TEST_F(Events, GoingLiveTellsInterestedUsersWhoMayStillSeeTheEvent) {
  add_event("e", "scheduled", 600s, "stage");
  // Marks are written directly because the route would refuse carol, who is no member.
  mark("e", "alice");
  mark("e", "bob");
  mark("e", "carol");  // not a member of s
  exec("INSERT INTO channel_overrides (channel_id, role_id, allow, deny) VALUES ('stage', 'muted', 0, 1)");
  mark("e", "mute");  // may no longer view the channel
  // Listening with an empty list leaves out the server's own broadcasts such as
  // scheduled_event_updated, so only the notices addressed to each user arrive.
  auto alice = listen("alice", {});
  auto bob = listen("bob", {});
  auto carol = listen("carol", {});
  auto mute = listen("mute", {});

  ASSERT_EQ(update("mod", "e", R"({"status":"active"})").status, 200u);
  const auto live = bob->frames();
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0], boost::json::parse(R"({"type":"scheduled_event_live","data":{"event_id":"e","name":"Event e"}})"));
  EXPECT_EQ(alice->types(), std::vector<std::string>{"scheduled_event_live"});
  EXPECT_EQ(carol->types(), std::vector<std::string>{});
  EXPECT_EQ(mute->types(), std::vector<std::string>{});

  ASSERT_EQ(update("mod", "e", R"({"status":"active"})").status, 200u);
  EXPECT_EQ(bob->types(), std::vector<std::string>{}) << "already active";
  // Completing the event and activating it again makes a new change into active, so bob gets
  // exactly one more notice; completing alone sends him none.
  ASSERT_EQ(update("mod", "e", R"({"status":"completed"})").status, 200u);
  ASSERT_EQ(update("mod", "e", R"({"status":"active"})").status, 200u);
  EXPECT_EQ(bob->types(), std::vector<std::string>{"scheduled_event_live"});
}

// Rows are added out of start order. The expected order follows the offsets 60, 90, 120 and 7200
// seconds, and the canceled event at 30 would lead the list if it were not left out.
TEST_F(Events, ListingShowsOpenVisibleEventsInStartOrder) {
  add_event("later", "active", 7200s);
  add_event("sooner", "scheduled", 60s);
  add_event("done", "completed", -7200s);
  add_event("off", "canceled", 30s);
  add_event("secret", "scheduled", 90s, "backroom");
  add_event("voice", "scheduled", 120s, "stage");
  mark("sooner", "bob");
  mark("sooner", "alice");

  const auto bob = list("bob");
  ASSERT_EQ(bob.status, 200u) << bob.body;
  EXPECT_EQ(ids(bob), (std::vector<std::string>{"sooner", "voice", "later"}));
  EXPECT_EQ(bob.json.at(0).at("interested_count"), 2);
  EXPECT_EQ(bob.json.at(0).at("im_interested"), true);
  // The interest flag belongs to the reader: bob marked this event and mod did not, though both
  // see the same count.
  EXPECT_EQ(list("mod").json.at(0).at("im_interested"), false);
  EXPECT_EQ(ids(list("mod")), (std::vector<std::string>{"sooner", "secret", "voice", "later"}));

  exec("UPDATE scheduled_events SET status = 'completed' WHERE server_id = 's'");
  // A server whose events are all closed gives an empty array, not null and not an error.
  EXPECT_EQ(list("bob").body, "[]");
  EXPECT_EQ(list("carol").error(), "Not a member of this server");
  EXPECT_EQ(list("alice", "off").error(), "Events are not enabled for this server");
}

// Fetching by id also returns completed events, which the list leaves out. Carol's two rows show
// the order of checks: a missing event gives 404 before membership is looked at.
TEST_F(Events, FetchingOneEvent) {
  add_event("done", "completed", -7200s);
  add_event("secret", "scheduled", 90s, "backroom");
  mark("done", "alice");
  const struct {
    std::string user;
    std::string event;
    unsigned status;
    std::string error;
  } cases[] = {
      {"bob", "done", 200, ""},
      {"bob", "secret", 403, "Event unavailable"},
      {"mod", "secret", 200, ""},
      {"carol", "missing", 404, "Event not found"},
      {"carol", "done", 403, "Not a member of this server"},
  };
  for (const auto& c : cases) {
    const auto answer = get(c.user, c.event);
    EXPECT_EQ(answer.status, c.status) << c.user << " " << c.event;
    EXPECT_EQ(answer.error(), c.error) << c.user << " " << c.event;
  }
  const auto fetched = get("alice", "done");
  EXPECT_EQ(fetched.json.at("status"), "completed");
  EXPECT_EQ(fetched.json.at("interested_count"), 1);
  EXPECT_EQ(fetched.json.at("im_interested"), true);
  EXPECT_EQ(get("bob", "done").json.at("im_interested"), false);
}

// The deletion notice follows the channel of the deleted event, so bob, who cannot view backroom,
// must not learn that it existed.
TEST_F(Events, DeletionRemovesMarksAndTellsTheSameAudience) {
  add_event("secret", "scheduled", 90s, "backroom", std::nullopt, 0, "owner");
  mark("secret", "mod");
  auto bob = member("bob");
  auto mod = member("mod");
  ASSERT_EQ(remove("mod", "secret").status, 204u);
  // The interest marks have to go with the event, or rows would remain for an id that no longer
  // exists.
  EXPECT_EQ(count("SELECT COUNT(*) FROM event_rsvps"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM scheduled_events"), 0);
  EXPECT_EQ(bob->types(), std::vector<std::string>{});
  const auto frames = mod->frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0],
            boost::json::parse(R"({"type":"scheduled_event_deleted","data":{"server_id":"s","event_id":"secret"}})"));
}

// Setting and clearing a mark can both be repeated: the second set adds no row and clearing an
// absent mark succeeds. Each call still announces the current count, which stays at 1 in all three
// frames. The event is completed, so marking is not limited to open events.
TEST_F(Events, InterestMarksCountOncePerUserAndAnnounceTheCount) {
  add_event("e", "completed", -7200s);
  auto bob = member("bob");
  EXPECT_EQ(rsvp("alice", "e", true).status, 204u);
  EXPECT_EQ(rsvp("alice", "e", true).status, 204u);
  EXPECT_EQ(rsvp("bob", "e", false).status, 204u) << "removing a mark never made";
  EXPECT_EQ(count("SELECT COUNT(*) FROM event_rsvps"), 1);
  const auto frames = bob->frames();
  ASSERT_EQ(frames.size(), 3u);
  const char* expected[] = {
      R"({"event_id":"e","user_id":"alice","interested":true,"interested_count":1})",
      R"({"event_id":"e","user_id":"alice","interested":true,"interested_count":1})",
      R"({"event_id":"e","user_id":"bob","interested":false,"interested_count":1})",
  };
  for (std::size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(text(frames[i].at("type")), "scheduled_event_rsvp");
    EXPECT_EQ(frames[i].at("data"), boost::json::parse(expected[i]));
  }
}

// Setting a mark requires a view of the channel, but clearing one does not, so a user who has lost
// access can still withdraw interest.
TEST_F(Events, MarkingInterestNeedsTheChannelRemovingDoesNot) {
  add_event("secret", "scheduled", 90s, "backroom");
  // Written directly, since the route would not let bob mark an event in backroom.
  mark("secret", "bob");
  const auto refused = rsvp("bob", "secret", true);
  EXPECT_EQ(refused.status, 403u);
  EXPECT_EQ(refused.error(), "Missing permission");
  EXPECT_EQ(rsvp("bob", "secret", false).status, 204u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM event_rsvps"), 0);
  EXPECT_EQ(rsvp("carol", "secret", true).error(), "Not a member of this server");
  // The missing event is reported before carol's lack of membership, as when fetching.
  EXPECT_EQ(rsvp("carol", "missing", false).error(), "Event not found");
}

}  // namespace
}  // namespace tovik::routes::testing
