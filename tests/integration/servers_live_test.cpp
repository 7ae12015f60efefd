// What connected people learn at once when a server is made, joined, left or changed: the creator
// follows his new server, a new member and the members already there exchange their statuses within
// the presence rules, a leaver is dropped by everyone, and a settings change reaches every member.

#include <boost/json.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tests/integration/gateway_client.hpp"
#include "tests/integration/servers_fixture.hpp"

namespace tovik::test {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// Adds gateway sockets to the HTTP fixture. The tests make a change through the API or directly in
// the database, then compare the frames that each open socket received since it was last read, so
// what a socket was sent before the change has to be read away first.
class ServersLive : public ServersApi {
 protected:
  // A connection whose start-up snapshots have been read.
  static std::unique_ptr<GatewayClient> connect(const User& user) {
    auto socket = GatewayClient::open_authenticated(server_->port(), user.token);
    // ASSERT_TRUE cannot be used in a function that returns a value, so a failed open is recorded
    // here and the null check below keeps drain from being called on it.
    EXPECT_TRUE(socket);
    if (socket) socket->drain(200ms);
    return socket;
  }

  // Copies the matching frames in the order they arrived, so the result stays valid when the
  // argument is a temporary, as in of_type(socket->frames_until_pong(), ...). No match gives an
  // empty list, which the tests use to show that nothing was announced.
  static std::vector<json::value> of_type(const std::vector<json::value>& frames, std::string_view type) {
    std::vector<json::value> found;
    for (const auto& frame : frames) {
      if (frame.at("type").as_string() == type) found.push_back(frame);
    }
    return found;
  }

  // The result is compared with json::serialize as text, so the order of the keys matters: for "7"
  // and "away" it is {"user_id":"7","status":"away"}. Both values go in unescaped.
  static std::string presence(const std::string& user_id, std::string_view status) {
    return R"({"user_id":")" + user_id + R"(","status":")" + std::string(status) + R"("})";
  }

  // Returns nothing to check; the tests call frames_until_pong on the same socket before they go
  // on to the join.
  static void set_activity(GatewayClient& socket, std::string_view name) {
    socket.send("activity_update", {{"name", name}, {"started_at", "2024-01-01T00:00:00Z"}});
  }
};

TEST_F(ServersLive, TheCreatorFollowsHisNewServerAtOnce) {
  const User owner = add_user("owner");
  const User guest = add_user("guest");
  // Connected before the server exists, so the member_joined below can only arrive if creating the
  // server also subscribed this open connection.
  auto owner_socket = connect(owner);
  const std::string id = str(create_server(owner), "id");
  join(guest, first_invite_code(owner, id));

  const auto joined = owner_socket->next_of("member_joined");
  ASSERT_TRUE(joined);
  EXPECT_EQ(str(joined->at("data"), "server_id"), id);
  EXPECT_EQ(str(joined->at("data").at("member"), "id"), guest.id);
}

TEST_F(ServersLive, ANewMemberAndTheMembersExchangeStatusesWithinThePresenceRules) {
  const User owner = add_user("owner");
  const User away = add_user("away");
  const User hidden = add_user("hidden");      // appears offline by choice
  const User absent = add_user("absent");      // not connected
  const User guest = add_user("guest");
  // Both statuses are written before any socket opens, so they are in place when the connections
  // start and when the guest joins.
  sql("UPDATE users SET status = 'away' WHERE id = '" + away.id + "'");
  sql("UPDATE users SET status = 'offline' WHERE id = '" + hidden.id + "'");
  const std::string id = str(create_server(owner), "id");
  const std::string code = first_invite_code(owner, id);
  // These three join before any socket is open; the only joins the sockets can see are the
  // guest's.
  for (const auto* member : {&away, &hidden, &absent}) join(*member, code);

  auto owner_socket = connect(owner);
  auto away_socket = connect(away);
  auto hidden_socket = connect(hidden);
  set_activity(*owner_socket, "Chess");
  // Two activities are set, one by a visible member and one by the hidden member, so the check for
  // a single "Chess" entry below also proves that "Secret game" was held back.
  set_activity(*hidden_socket, "Secret game");
  auto guest_socket = connect(guest);
  // Set before the guest is a member: the others can learn of it only through the join itself, not
  // from a later update.
  set_activity(*guest_socket, "Go");
  // Reads away what connecting and the activity updates caused. The size checks below would
  // otherwise count those frames too.
  for (auto* socket : {owner_socket.get(), away_socket.get(), hidden_socket.get()}) socket->frames_until_pong();
  guest_socket->frames_until_pong();

  join(guest, code);

  // The guest's whole picture: those shown online or away, and their activities; nothing of the
  // member who hides, or of the one not connected.
  const auto guest_frames = guest_socket->frames_until_pong();
  const auto bulk = of_type(guest_frames, "presence_bulk");
  ASSERT_EQ(bulk.size(), 1u);
  std::vector<std::string> shown;
  // The order of the entries is not part of the expectation, so both lists are turned into text
  // and sorted before they are compared.
  for (const auto& entry : bulk[0].at("data").as_array()) shown.push_back(json::serialize(entry));
  std::ranges::sort(shown);
  std::vector<std::string> expected{presence(owner.id, "online"), presence(away.id, "away")};
  std::ranges::sort(expected);
  EXPECT_EQ(shown, expected);
  const auto activities = of_type(guest_frames, "activity_bulk");
  ASSERT_EQ(activities.size(), 1u);
  ASSERT_EQ(activities[0].at("data").as_array().size(), 1u);
  EXPECT_EQ(activities[0].at("data").as_array()[0].at("name").as_string(), "Chess");

  // Every connected member learns the guest's status, then his activity, once.
  for (auto* socket : {owner_socket.get(), away_socket.get(), hidden_socket.get()}) {
    // The hidden member is in this loop as well: appearing offline limits what others see of him,
    // not what he is told about them.
    const auto frames = socket->frames_until_pong();
    const auto updates = of_type(frames, "presence_update");
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(json::serialize(updates[0].at("data")), presence(guest.id, "online"));
    const auto guest_activity = of_type(frames, "activity_update");
    ASSERT_EQ(guest_activity.size(), 1u);
    EXPECT_EQ(guest_activity[0].at("data").at("name").as_string(), "Go");
  }

  // Joining again changes nothing for anybody.
  join(guest, code);
  // The first join's frames were already read above, so whatever turned up here would come from
  // the second join.
  EXPECT_TRUE(of_type(owner_socket->frames_until_pong(), "presence_update").empty());
  EXPECT_TRUE(of_type(guest_socket->frames_until_pong(), "presence_bulk").empty());
}

TEST_F(ServersLive, AJoinerWhoAppearsOfflineIsNotAnnouncedYetSeesTheOthers) {
  const User owner = add_user("owner");
  const User guest = add_user("guest");
  sql("UPDATE users SET status = 'offline' WHERE id = '" + guest.id + "'");
  const std::string id = str(create_server(owner), "id");
  auto owner_socket = connect(owner);
  auto guest_socket = connect(guest);
  // Gives the guest something to hide; without it the empty activity_update check below would
  // prove nothing.
  set_activity(*guest_socket, "Hidden game");
  owner_socket->frames_until_pong();
  guest_socket->frames_until_pong();

  join(guest, first_invite_code(owner, id));

  const auto owner_frames = owner_socket->frames_until_pong();
  EXPECT_TRUE(of_type(owner_frames, "presence_update").empty());
  EXPECT_TRUE(of_type(owner_frames, "activity_update").empty());
  const auto bulk = of_type(guest_socket->frames_until_pong(), "presence_bulk");
  ASSERT_EQ(bulk.size(), 1u);
  // The whole array is compared, so this also shows that the guest does not find himself in the
  // list.
  EXPECT_EQ(json::serialize(bulk[0].at("data")), "[" + presence(owner.id, "online") + "]");
}

TEST_F(ServersLive, SettingsChangesReachEveryMember) {
  const User owner = add_user("owner");
  const User member = add_user("member");
  const std::string id = str(create_server(owner), "id");
  join(member, first_invite_code(owner, id));
  auto socket = connect(member);
  const std::string path = "/servers/" + id;

  // Two settings in one request: the single server_updated read next has to carry both.
  ASSERT_EQ(call("PATCH", path, owner, R"({"name":"Summit","events_enabled":true})").status, 200);
  const auto renamed = socket->next_of("server_updated");
  ASSERT_TRUE(renamed);
  EXPECT_EQ(str(renamed->at("data"), "id"), id);
  EXPECT_EQ(str(renamed->at("data"), "name"), "Summit");
  EXPECT_TRUE(renamed->at("data").at("events_enabled").as_bool());
  // The key must be present with a null value, since at() throws for a missing key.
  EXPECT_TRUE(renamed->at("data").at("encryption_key").is_null());

  // Switching AFK off and on again links a new AFK channel: the channel list comes first.
  ASSERT_EQ(call("PATCH", path, owner, R"({"afk_timeout":"off"})").status, 200);
  // Also takes the event of switching off from the socket, so the frames read further down belong
  // to switching on alone.
  ASSERT_EQ(socket->next_of("server_updated")->at("data").at("afk_timeout").as_string(), "off");
  // With the old row gone, switching on cannot link the old channel again and needs a new one,
  // which is what brings the channel list into play.
  sql("DELETE FROM channels WHERE server_id = '" + id + "' AND name = 'AFK'");
  ASSERT_EQ(call("PATCH", path, owner, R"({"afk_timeout":"10"})").status, 200);
  const auto frames = socket->frames_until_pong();
  std::vector<std::string> types;
  for (const auto& frame : frames) types.emplace_back(frame.at("type").as_string());
  // The exact list fixes both number and order: a client must know the new channel before
  // server_updated refers to it by afk_channel_id.
  ASSERT_EQ(types, (std::vector<std::string>{"server_channels_sync", "server_updated"}));
  const auto afk = str(frames[1].at("data"), "afk_channel_id");
  bool listed = false;
  for (const auto& channel : frames[0].at("data").at("channels").as_array()) listed |= str(channel, "id") == afk;
  EXPECT_TRUE(listed);

  // A refused change announces nothing.
  ASSERT_EQ(call("PATCH", path, member, R"({"name":"Mine"})").status, 403);
  EXPECT_TRUE(socket->frames_until_pong().empty());
}

TEST_F(ServersLive, ALeaverIsDroppedByTheMembersLeftAndByHisOtherDevices) {
  const User owner = add_user("owner");
  const User member = add_user("member");
  const std::string id = str(create_server(owner), "id");
  join(member, first_invite_code(owner, id));
  auto owner_socket = connect(owner);
  // The member leaves by an HTTP request, so this socket plays another device of his that must be
  // told as well.
  auto other_device = connect(member);

  ASSERT_EQ(call("DELETE", "/servers/" + id + "/members/me", member).status, 204);
  for (auto* socket : {owner_socket.get(), other_device.get()}) {
    // Leaving by oneself is announced with the same member_kicked event, and user_id tells a
    // receiver whether it concerns himself.
    const auto left = of_type(socket->frames_until_pong(), "member_kicked");
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(str(left[0].at("data"), "server_id"), id);
    EXPECT_EQ(str(left[0].at("data"), "user_id"), member.id);
  }

  // He follows the server no more: its later events pass him by.
  ASSERT_EQ(call("PATCH", "/servers/" + id, owner, R"({"name":"Summit"})").status, 200);
  // Waiting for the owner's copy first shows that the event has gone out; only then does its
  // absence on the other device mean something.
  ASSERT_TRUE(owner_socket->next_of("server_updated"));
  EXPECT_TRUE(of_type(other_device->frames_until_pong(), "server_updated").empty());
}

}  // namespace
}  // namespace tovik::test
