#pragma once

// The messaging scene (messaging_fixture.hpp) with scheduled events switched on in server s, and a
// wall clock the test moves. Added to the scene:
//   roles     hosts (CREATE_EVENTS) held by alice; planners (MANAGE_EVENTS) held by mod
//   channels  stage (voice), backroom (voice; the default role is denied VIEW_CHANNEL, planners
//             allowed it),
//             gated (voice; hosts denied CREATE_EVENTS), open-stage (voice; the default role
//             allowed CREATE_EVENTS)
//   server    off: owner and alice, events off

#include <chrono>
#include <string>

#include "server/routes/events.hpp"
#include "tests/routes/files_fixture.hpp"

namespace tovik::routes::testing {

class EventsTest : public FilesTest {
 protected:
  EventsTest() {
    state_.clock = Clock{[this] { return wall_; }, [] { return std::chrono::steady_clock::now(); }};
    std::int64_t position = 2;
    for (const char* channel : {"stage", "backroom", "gated", "open-stage"}) {
      seed::channel(pool(), channel, "s", {.type = "voice", .position = position++});
    }
    seed::server(pool(), "off", "owner", {.name = "Off"});
    seed::member(pool(), "owner", "off");
    seed::member(pool(), "alice", "off");
    exec(R"sql(
      UPDATE servers SET events_enabled = 1 WHERE id = 's';
      INSERT INTO roles (id, server_id, name, permissions, position, is_default, created_at) VALUES
        ('hosts', 's', 'hosts', 2048, 3, 0, '2024-01-01T00:00:00+00:00'),
        ('planners', 's', 'planners', 4096, 4, 0, '2024-01-01T00:00:00+00:00');
      INSERT INTO member_roles (user_id, server_id, role_id) VALUES ('alice', 's', 'hosts'), ('mod', 's', 'planners');
      INSERT INTO channel_overrides (channel_id, role_id, allow, deny) VALUES
        ('backroom', 'everyone', 0, 1), ('backroom', 'planners', 1, 0), ('gated', 'hosts', 0, 2048),
        ('open-stage', 'everyone', 2048, 0);
    )sql");
  }

  // The stored form of the clock's time moved by `offset`.
  std::string at(std::chrono::seconds offset) const { return format_stored_timestamp(wall_ + offset); }

  Answer create(const std::string& user, boost::json::object body, const std::string& server = "s") {
    if (!body.contains("starts_at")) body["starts_at"] = format_timestamp(wall_ + std::chrono::hours(1));
    return send_json(&event_routes::create_event, user, boost::json::serialize(body), {server});
  }

  // Stores an event directly and gives its id.
  std::string add_event(const std::string& id, const std::string& status, std::chrono::seconds starts_in,
                        std::optional<std::string> channel = std::nullopt,
                        std::optional<std::chrono::seconds> ends_in = std::nullopt, int reminded = 0,
                        const std::string& creator = "alice") {
    auto done = pool().execute(
        "INSERT INTO scheduled_events (id, server_id, creator_id, name, location_type, channel_id, location, "
        "starts_at, ends_at, status, reminded, created_at) VALUES (?, 's', ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        id, creator, "Event " + id, channel ? "voice" : "external", channel,
        channel ? std::nullopt : std::optional<std::string>("Somewhere"), at(starts_in),
        ends_in ? std::optional<std::string>(at(*ends_in)) : std::nullopt, status, reminded,
        "2024-01-01T00:00:00+00:00");
    EXPECT_TRUE(done) << (done ? "" : done.error().message);
    return id;
  }

  void mark(const std::string& event_id, const std::string& user_id) {
    exec("INSERT INTO event_rsvps (event_id, user_id, created_at) VALUES ('" + event_id + "', '" + user_id +
         "', '2024-01-01T00:00:00+00:00')");
  }

  std::string column(const std::string& event_id, const std::string& name) {
    auto value = pool().query_one<std::optional<std::string>>(
        "SELECT CAST(" + name + " AS TEXT) FROM scheduled_events WHERE id = ?", event_id);
    EXPECT_TRUE(value.has_value()) << name;
    return value && *value ? **value : "NULL";
  }

  // A listener of `user_id` subscribed to server s.
  std::unique_ptr<Listener> member(const std::string& user_id) { return listen(user_id, {}, {"s"}); }

  Timestamp wall_ = parse_timestamp("2025-03-10T12:00:00Z").value();
};

}  // namespace tovik::routes::testing
