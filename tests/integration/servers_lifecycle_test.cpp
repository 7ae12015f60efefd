// Servers through the running server: creation, invites and joining, roles and their hierarchy,
// kicks, leaving and deletion.

#include <boost/json.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "tests/integration/gateway_client.hpp"
#include "tests/integration/servers_fixture.hpp"

namespace tovik::test {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// Adds nothing to the shared fixture; the derived name gives these tests a suite, and with it a
// server, of their own.
class ServerLifecycle : public ServersApi {};

TEST_F(ServerLifecycle, CreatedServerStartsWithChannelsRoleMembershipAndInvite) {
  const User owner = add_user("owner");
  // The surrounding spaces are part of the test: they are kept in the stored name, whereas a name
  // of spaces alone is refused at the end.
  const auto server = create_server(owner, "  Spaced  ");
  ASSERT_FALSE(server.empty());
  EXPECT_EQ(str(server, "name"), "  Spaced  ");
  EXPECT_EQ(str(server, "owner_id"), owner.id);
  EXPECT_TRUE(server.at("encryption_key").is_null());
  EXPECT_EQ(str(server, "afk_timeout"), "5");
  EXPECT_TRUE(server.at("patch_notes_channel_id").is_null());
  EXPECT_FALSE(server.at("events_enabled").as_bool());
  const std::string id = str(server, "id");

  // Name and type are joined into one column so that a single comparison checks both. Sorting by
  // position puts general first, as AFK sits at 1000.
  auto channels = db().query_all<std::string, std::string, std::int64_t>(
      "SELECT id, name || ':' || channel_type, position FROM channels WHERE server_id = ? ORDER BY position", id);
  // Must be an ASSERT, because the result is dereferenced right after it.
  ASSERT_TRUE(channels);
  ASSERT_EQ(channels->size(), 2u);
  EXPECT_EQ(std::get<1>((*channels)[0]), "general:text");
  EXPECT_EQ(std::get<1>((*channels)[1]), "AFK:voice");
  EXPECT_EQ(std::get<2>((*channels)[1]), 1000);
  // The server record must point at the very voice channel created with it.
  EXPECT_EQ(str(server, "afk_channel_id"), std::get<0>((*channels)[1]));
  EXPECT_EQ(*db().query_one<std::string>("SELECT encryption_key FROM servers WHERE id = ?", id), "");

  const auto roles = json_of(get("/servers/" + id + "/roles", owner)).as_array();
  ASSERT_EQ(roles.size(), 1u);
  EXPECT_EQ(str(roles[0], "name"), "everyone");
  EXPECT_EQ(roles[0].at("permissions").as_int64(), 385);
  EXPECT_TRUE(roles[0].at("is_default").as_bool());

  // The first invite has no limit on uses or time. Other tests rely on this when they let several
  // users join, or one user rejoin, with the same code.
  const auto invites = json_of(get("/servers/" + id + "/invites", owner)).as_array();
  ASSERT_EQ(invites.size(), 1u);
  EXPECT_EQ(str(invites[0], "code").size(), 8u);
  EXPECT_TRUE(invites[0].at("max_uses").is_null());
  EXPECT_TRUE(invites[0].at("expires_at").is_null());
  EXPECT_EQ(str(invites[0], "creator_name"), owner.name);

  EXPECT_EQ(refusal(post("/servers", owner, R"({"name":"   "})")), "400 Server name cannot be empty");
}

TEST_F(ServerLifecycle, PreviewAndJoinThroughAnInvite) {
  const User owner = add_user("owner");
  const User guest = add_user("guest");
  const User watcher = add_user("watcher");
  const std::string id = str(create_server(owner), "id");
  const std::string code = first_invite_code(owner, id);
  // Joining before the guest makes the member count 2 in the previews and leaves a member who can
  // witness the guest's arrival.
  join(watcher, code);

  const auto preview = json_of(get("/invites/" + code + "/preview", guest));
  // Both sides go through the same serializer, which keeps the order of keys, so that order is
  // compared along with the values.
  EXPECT_EQ(json::serialize(preview),
            json::serialize(json::parse(R"({"already_member":false,"code":")" + code + R"(","icon":null,)"
                                        R"("member_count":2,"name":"Guild","server_id":")" + id + R"("})")));
  // Sent without a token. The answer is a smaller one, lacking the code, the server id and the
  // membership flag.
  const auto anonymous = server_->get("/api/v1/invites/" + code + "/public-preview");
  EXPECT_EQ(anonymous.body, R"({"icon":null,"member_count":2,"name":"Guild"})");

  // The connection has to exist before the guest joins, or the announcement would have no listener
  // here.
  auto socket = GatewayClient::open_authenticated(server_->port(), watcher.token);
  ASSERT_TRUE(socket);
  socket->drain();

  const auto first = post("/servers/join", guest, R"({"invite_code":")" + code + R"("})");
  ASSERT_EQ(first.status, 200) << first.body;
  const auto joined = json_of(first).as_object();
  // On a first join the two optional keys are absent altogether, not false or null.
  EXPECT_FALSE(joined.contains("already_member"));
  EXPECT_FALSE(joined.contains("sync_warning"));
  EXPECT_TRUE(joined.at("encryption_key").is_null());
  EXPECT_TRUE(joined.at("server").at("encryption_key").is_null());
  EXPECT_EQ(str(joined.at("server"), "id"), id);

  const auto announced = socket->next_of("member_joined");
  ASSERT_TRUE(announced);
  EXPECT_EQ(str(announced->at("data"), "server_id"), id);
  EXPECT_EQ(str(announced->at("data").at("member"), "id"), guest.id);
  // The server has a default role, yet the new member's list is empty: that role is not reported
  // as one of his own.
  EXPECT_TRUE(announced->at("data").at("member").at("roles").as_array().empty());

  // Joining again is no error, but it must not use up the invite: uses stays at 2, one for the
  // watcher and one for the guest.
  const auto again = post("/servers/join", guest, R"({"invite_code":")" + code + R"("})");
  ASSERT_EQ(again.status, 200);
  EXPECT_TRUE(json_of(again).at("already_member").as_bool());
  EXPECT_EQ(*db().query_one<std::int64_t>("SELECT uses FROM invites WHERE code = ?", code), 2);
  // The same preview said false before the join.
  EXPECT_TRUE(json_of(get("/invites/" + code + "/preview", guest)).at("already_member").as_bool());

  EXPECT_EQ(refusal(post("/servers/join", guest, R"({"invite_code":"nope"})")), "404 Invalid invite code");
  EXPECT_EQ(refusal(get("/invites/nope/preview", guest)), "404 Invalid invite code");
}

TEST_F(ServerLifecycle, InviteLimitsAndExpiry) {
  const User owner = add_user("owner");
  const User first = add_user("first");
  const User second = add_user("second");
  const std::string id = str(create_server(owner), "id");

  const auto single = post("/servers/" + id + "/invites", owner, R"({"max_uses":1})");
  ASSERT_EQ(single.status, 201) << single.body;
  const std::string code = str(json_of(single), "code");
  // Takes the single use, so the second user meets a full invite.
  join(first, code);
  EXPECT_EQ(refusal(post("/servers/join", second, R"({"invite_code":")" + code + R"("})")),
            "410 This invite has reached its maximum uses");
  // A used-up invite is refused for previewing as well as for joining, with the same answer.
  EXPECT_EQ(refusal(get("/invites/" + code + "/public-preview", second)), "410 This invite has reached its maximum uses");

  // Written straight to the database, because the API takes a lifetime of at least one second and
  // so can't produce an invite that is already past. No use limit is given, which leaves the date
  // as the reason for refusal.
  sql("INSERT INTO invites (id, server_id, code, creator_id, expires_at, created_at) VALUES ('expired-invite', '" + id +
      "', 'expired1', '" + owner.id + "', '2020-01-01T00:00:00+00:00', '2020-01-01T00:00:00+00:00')");
  EXPECT_EQ(refusal(post("/servers/join", second, R"({"invite_code":"expired1"})")), "410 This invite has expired");

  // Zero lies just below the permitted range.
  EXPECT_EQ(refusal(post("/servers/" + id + "/invites", owner, R"({"expires_after_seconds":0})")),
            "400 expires_after_seconds must be between 1 and 31536000");
  // Zero is an error and not another way of saying unlimited.
  EXPECT_EQ(refusal(post("/servers/" + id + "/invites", owner, R"({"max_uses":0})")), "400 max_uses must be at least 1");
  // Both of this user's joins were refused above, so he must still count as an outsider.
  EXPECT_EQ(refusal(post("/servers/" + id + "/invites", second, "{}")), "403 Not a member of this server");
}

TEST_F(ServerLifecycle, RolesFollowTheHierarchy) {
  const User owner = add_user("owner");
  const User member = add_user("member");
  const std::string id = str(create_server(owner), "id");
  join(member, first_invite_code(owner, id));
  const std::string roles_path = "/servers/" + id + "/roles";

  const auto created = post(roles_path, owner, R"({"name":"Lead","permissions":16})");
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string lead = str(json_of(created), "id");
  // The first added role lands directly above the default role, which has position 0.
  EXPECT_EQ(json_of(created).at("position").as_int64(), 1);

  // Without MANAGE_ROLES, then with it only through the default role (no role above it).
  EXPECT_EQ(refusal(post(roles_path, member, R"({"name":"Mine"})")), "403 Missing permission");
  // 401 is 385 + 16, the same bit that Lead carries. The refusal changes from a missing permission
  // to a matter of rank, so the two checks are separate.
  sql("UPDATE roles SET permissions = 401 WHERE server_id = '" + id + "' AND is_default = 1");
  EXPECT_EQ(refusal(post(roles_path, member, R"({"name":"Mine"})")), "403 Cannot create roles at or above your highest role");
  // Restored so that from here on the member has that bit through Lead alone.
  sql("UPDATE roles SET permissions = 385 WHERE server_id = '" + id + "' AND is_default = 1");

  // With the Lead role he creates directly below it; he cannot touch Lead itself nor grant what he lacks.
  ASSERT_EQ(call("PATCH", "/servers/" + id + "/members/" + member.id + "/roles", owner,
                 R"({"role_ids":[")" + lead + R"("]})")
                .status,
            204);
  // Lead was at position 1. Helper takes that place and Lead moves up to 2, so a new role slips in
  // below its creator's highest role without sharing a position.
  const auto below = post(roles_path, member, R"({"name":"Helper","permissions":1})");
  ASSERT_EQ(below.status, 201) << below.body;
  EXPECT_EQ(json_of(below).at("position").as_int64(), 1);
  EXPECT_EQ(*db().query_one<std::int64_t>("SELECT position FROM roles WHERE id = ?", lead), 2);
  // The member holds 385 from the default role and 16 from Lead, 401 together. 32 is not contained
  // in that, while the 1 granted to Helper is.
  EXPECT_EQ(refusal(post(roles_path, member, R"({"name":"Boss","permissions":32})")),
            "403 Cannot grant permissions you don't have");
  // Lead is his own highest role; the limit includes that role itself, not just those above it.
  EXPECT_EQ(refusal(call("PATCH", "/roles/" + lead, member, R"({"name":"Mine now"})")),
            "403 Cannot edit roles at or above your highest role");
  // Even the owner gets this answer, and it is a 400: the value itself is rejected, whatever the
  // caller's rights.
  EXPECT_EQ(refusal(post(roles_path, owner, R"({"name":"Bits","permissions":16384})")), "400 Invalid permission bits");

  const std::string everyone =
      *db().query_one<std::string>("SELECT id FROM roles WHERE server_id = ? AND is_default = 1", id);
  EXPECT_EQ(refusal(call("DELETE", "/roles/" + everyone, owner)), "403 Cannot delete the @everyone role");
  // Someone who isn't a member gets the same message, which shows that the default role is
  // protected before membership is looked at.
  EXPECT_EQ(refusal(call("DELETE", "/roles/" + everyone, add_user("outsider"))), "403 Cannot delete the @everyone role");

  // The default role keeps its name when edited.
  const auto renamed = call("PATCH", "/roles/" + everyone, owner, R"({"name":"all","color":"#00ff00"})");
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  // One request carried both fields: the name is passed over without an error and the colour is
  // applied.
  EXPECT_EQ(str(json_of(renamed), "name"), "everyone");
  EXPECT_EQ(str(json_of(renamed), "color"), "#00ff00");
}

TEST_F(ServerLifecycle, ReorderPutsRequestedRolesInOrderWithTheDefaultLast) {
  const User owner = add_user("owner");
  const std::string id = str(create_server(owner), "id");
  const std::string roles_path = "/servers/" + id + "/roles";
  std::vector<std::string> ids;
  // Each new role enters at position 1 and pushes the earlier ones up, so creation order ends up
  // reversed from the top.
  for (const char* name : {"One", "Two", "Three"}) {
    const auto created = post(roles_path, owner, std::string(R"({"name":")") + name + R"("})");
    ASSERT_EQ(created.status, 201);
    ids.push_back(str(json_of(created), "id"));
  }
  // Positions now: Three 3, Two 2, One 1. Ask for One, Two, Three from the top.
  const auto reordered = call("PUT", roles_path + "/reorder", owner,
                              R"({"role_ids":[")" + ids[0] + R"(",")" + ids[1] + R"(",")" + ids[2] + R"(","unknown"]})");
  // The unknown id at the end of the list neither fails the request nor takes up a position.
  ASSERT_EQ(reordered.status, 204) << reordered.body;

  // The list comes highest position first, so names and positions can be compared in the order
  // received.
  const auto roles = json_of(get(roles_path, owner)).as_array();
  std::vector<std::string> names;
  std::vector<std::int64_t> positions;
  for (const auto& role : roles) {
    names.push_back(str(role, "name"));
    positions.push_back(role.at("position").as_int64());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"One", "Two", "Three", "everyone"}));
  // Three requested roles are numbered 3, 2, 1 from the top, and the default role stays at 0
  // although the request didn't name it.
  EXPECT_EQ(positions, (std::vector<std::int64_t>{3, 2, 1, 0}));
}

TEST_F(ServerLifecycle, KickLeaveAndDeletion) {
  const User owner = add_user("owner");
  const User member = add_user("member");
  const std::string id = str(create_server(owner), "id");
  const std::string code = first_invite_code(owner, id);
  join(member, code);

  // Naming his own id here counts as a kick and needs the permission; leaving goes through
  // members/me, used further down.
  EXPECT_EQ(refusal(call("DELETE", "/servers/" + id + "/members/" + member.id, member)), "403 Missing permission");
  // Having the right to kick doesn't help against this target, even when the owner names himself.
  EXPECT_EQ(refusal(call("DELETE", "/servers/" + id + "/members/" + owner.id, owner)), "403 Cannot kick the server owner");

  // Opened while he is still a member, since the event must reach the very user who is being
  // removed.
  auto socket = GatewayClient::open_authenticated(server_->port(), member.token);
  ASSERT_TRUE(socket);
  socket->drain();
  ASSERT_EQ(call("DELETE", "/servers/" + id + "/members/" + member.id, owner).status, 204);
  const auto kicked = socket->next_of("member_kicked");
  ASSERT_TRUE(kicked);
  EXPECT_EQ(str(kicked->at("data"), "user_id"), member.id);

  // His token is unchanged, so these refusals come from the lost membership alone. The general
  // server list isn't refused but simply comes back empty.
  EXPECT_EQ(refusal(get("/servers/" + id + "/members", member)), "403 Not a member of this server");
  EXPECT_EQ(refusal(get("/servers/" + id + "/roles", member)), "403 Not a member of this server");
  EXPECT_TRUE(json_of(get("/servers", member)).as_array().empty());

  EXPECT_EQ(refusal(call("DELETE", "/servers/" + id + "/members/me", owner)),
            "403 Server owners cannot leave. Delete the server instead.");
  // A kick doesn't bar him from returning, and the same invite works again because it has no use
  // limit. He rejoins once more after leaving, as the following checks need a member who is not
  // the owner.
  join(member, code);
  EXPECT_EQ(call("DELETE", "/servers/" + id + "/members/me", member).status, 204);
  join(member, code);

  // An administrator who is not the owner cannot delete the server.
  sql("UPDATE roles SET permissions = 64 WHERE server_id = '" + id + "' AND is_default = 1");
  EXPECT_EQ(refusal(call("DELETE", "/servers/" + id, member)), "403 Only the server owner can delete this server");
  EXPECT_EQ(refusal(call("DELETE", "/servers/no-such-server", owner)), "404 Server not found");

  // Rows of later subsystems go with the server.
  const std::string voice = str(json_of(get("/servers", owner)).as_array().at(0), "afk_channel_id");
  // Direct inserts fill the tables the deletion has to clear, beyond those filled by creating and
  // joining. Without these rows the counts of zero below would prove nothing for them. The row ids
  // contain the server id to keep them distinct in the shared database.
  sql("INSERT INTO scheduled_events (id, server_id, creator_id, name, location_type, channel_id, starts_at, created_at) "
      "VALUES ('event-" + id + "', '" + id + "', '" + owner.id + "', 'Party', 'voice', '" + voice +
      "', '2030-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00');"
      "INSERT INTO event_rsvps (event_id, user_id, created_at) VALUES ('event-" + id + "', '" + member.id +
      "', '2024-01-01T00:00:00+00:00');"
      "INSERT INTO soundboard_sounds (id, server_id, name, emoji, content_type, created_by, created_at) "
      "VALUES ('sound-" + id + "', '" + id + "', 'Horn', 'x', 'audio/ogg', '" + owner.id + "', '2024-01-01T00:00:00+00:00')");

  ASSERT_EQ(call("DELETE", "/servers/" + id, owner).status, 204);
  // A table name can't be a bound parameter, so it is joined into the text from this fixed list.
  // Printing it on failure tells which table kept rows.
  for (const char* table : {"channels", "roles", "memberships", "invites", "scheduled_events", "soundboard_sounds"}) {
    EXPECT_EQ(*db().query_one<std::int64_t>(std::string("SELECT COUNT(*) FROM ") + table + " WHERE server_id = ?", id), 0)
        << table;
  }
  // Replies are looked up by event id, so they are checked apart from the loop.
  EXPECT_EQ(*db().query_one<std::int64_t>("SELECT COUNT(*) FROM event_rsvps WHERE event_id = ?", "event-" + id), 0);
  // Once the server is gone its former owner gets 404, not the 403 given to someone who isn't a
  // member.
  EXPECT_EQ(refusal(get("/servers/" + id + "/invites", owner)), "404 Server not found");
  EXPECT_EQ(refusal(post("/servers/join", member, R"({"invite_code":")" + code + R"("})")), "404 Invalid invite code");
}

// Each refused request pairs an acceptable new name with a field that is turned down. An update
// applied field by field would leave "Renamed" behind, so a single look at the stored name
// afterwards covers all three attempts.
TEST_F(ServerLifecycle, RefusedSettingsUpdateChangesNothing) {
  const User owner = add_user("owner");
  const User member = add_user("member");
  const std::string id = str(create_server(owner), "id");
  join(member, first_invite_code(owner, id));
  const std::string path = "/servers/" + id;

  EXPECT_EQ(refusal(call("PATCH", path, owner, R"({"name":"Renamed","afk_timeout":"20"})")),
            "400 afk_timeout must be one of: off, 5, 10, 15, never");
  EXPECT_EQ(refusal(call("PATCH", path, owner, R"({"name":"Renamed","patch_notes_channel_id":"missing"})")),
            "400 Channel does not belong to this server");
  // 417 is 385 + 32, so the member can now change settings without being the owner.
  sql("UPDATE roles SET permissions = 417 WHERE server_id = '" + id + "' AND is_default = 1");  // + MANAGE_SERVER
  // The added permission isn't enough for events_enabled, and the name sent along with it is held
  // back too. Without that field the same member may rename the server, as the next request shows.
  EXPECT_EQ(refusal(call("PATCH", path, member, R"({"name":"Renamed","events_enabled":true})")), "403 Missing permission");
  EXPECT_EQ(*db().query_one<std::string>("SELECT name FROM servers WHERE id = ?", id), "Guild");

  const auto off = call("PATCH", path, member, R"({"name":"Renamed","afk_timeout":"off"})");
  ASSERT_EQ(off.status, 200) << off.body;
  EXPECT_EQ(str(json_of(off), "name"), "Renamed");
  // Turning the timeout off also detaches the AFK channel from the server record.
  EXPECT_TRUE(json_of(off).at("afk_channel_id").is_null());
  EXPECT_TRUE(json_of(off).at("encryption_key").is_null());
  const auto back = call("PATCH", path, owner, R"({"afk_timeout":"10","events_enabled":true})");
  ASSERT_EQ(back.status, 200) << back.body;
  // Choosing a time again must attach a channel without the caller naming one.
  EXPECT_FALSE(json_of(back).at("afk_channel_id").is_null());
  EXPECT_TRUE(json_of(back).at("events_enabled").as_bool());
  // After switching off and on there is still one AFK channel, so repeated changes don't pile up
  // copies.
  EXPECT_EQ(*db().query_one<std::int64_t>("SELECT COUNT(*) FROM channels WHERE server_id = ? AND name = 'AFK'", id), 1);
}

}  // namespace
}  // namespace tovik::test
