/*
 * Checks that the broker's subscriptions and the channel lists sent to clients follow what the
 * database lets a user see. The subscription tests put stale or missing entries into the broker,
 * reconcile one user or a whole server, and compare what is left. The visibility tests build
 * servers with private channels, then inspect the frames each connected client received or the
 * state loaded for one member. Rows are set up first, then connections, then broker subscriptions,
 * because the call under test reads what these steps left.
 */
#include <gtest/gtest.h>

#include "server/ws/subscriptions.hpp"
#include "server/ws/visibility_sync.hpp"
#include "tests/gateway/gateway_fixture.hpp"

namespace tovik::ws {
namespace {

namespace json = boost::json;

class Subscriptions : public testing::GatewayFixture {};

TEST_F(Subscriptions, UserWithoutConnectionLosesEverythingWithoutAQuery) {
  auto state = std::make_shared<AppState>();  // no database: a query would crash
  state->broker = std::make_shared<ConnectionBroker>();
  // These entries are made without registering a connection for alice, the case in which
  // reconciling simply clears the user and reports success.
  state->broker->subscribe("c1", "alice");
  state->broker->subscribe_server("s1", "alice");

  EXPECT_TRUE(reconcile_user_subscriptions(*state, "alice"));
  EXPECT_TRUE(state->broker->get_user_subscriptions("alice").empty());
  EXPECT_TRUE(state->broker->get_user_server_memberships("alice").empty());
}

TEST_F(Subscriptions, ConnectedUserGetsVisibleChannelsAndOpenConversationsOnly) {
  const auto owner = add_user("owner");
  const auto alice = add_user("alice");
  const auto bob = add_user("bob");
  const auto carol = add_user("carol");
  const auto server = add_server(owner);
  add_member(server, alice);
  const auto general = add_channel(server, "general");
  const auto voice = add_channel(server, "voice", 1, "voice");
  const auto secret = add_private_channel(server, "secret");
  // Pending and accepted conversations are expected among the subscriptions, the blocked one is
  // not. The blocked one is also created from bob's side, so alice is its second participant.
  const auto pending = add_dm(alice, bob, "pending");
  const auto accepted = add_dm(alice, carol);
  const auto blocked = add_dm(bob, alice, "blocked");
  const auto other_server = add_server(owner);
  const auto foreign = add_channel(other_server, "elsewhere");

  // Alice needs a connection here, otherwise her subscriptions would just be cleared as in the
  // test above.
  auto client = register_only(alice);
  broker().subscribe(foreign, alice);  // stale: no longer allowed
  broker().subscribe(general, alice);  // already right
  // Alice is no member of this server and is not yet subscribed to the one she did join, so the
  // membership check below covers both a removal and an addition.
  broker().subscribe_server(other_server, alice);

  ASSERT_TRUE(reconcile_user_subscriptions(state(), alice));
  // Both sides are sorted, so the order in which the broker lists channels does not matter.
  EXPECT_EQ(sorted(broker().get_user_subscriptions(alice)), sorted({general, voice, pending, accepted}));
  EXPECT_EQ(broker().get_user_server_memberships(alice), std::vector<std::string>{server});
  EXPECT_TRUE(broker().get_channel_subscribers(secret).empty());
  EXPECT_TRUE(broker().get_channel_subscribers(blocked).empty());
  EXPECT_TRUE(broker().get_channel_subscribers(foreign).empty());
}

TEST_F(Subscriptions, FailureInAnyServerChangesNothing) {
  const auto owner = add_user("owner");
  const auto alice = add_user("alice");
  const auto good = add_server(owner);
  add_member(good, alice);
  const auto channel = add_channel(good, "general");
  // A membership whose server row is gone makes the visible-channel computation fail.
  exec("PRAGMA foreign_keys = OFF; INSERT INTO memberships (user_id, server_id, joined_at) VALUES ('" + alice +
       "', 'missing-server', '2024-01-01T00:00:00+00:00'); PRAGMA foreign_keys = ON;");

  auto client = register_only(alice);
  // A successful run would drop this id, as no such channel was created. Finding it afterwards
  // shows that the old set was kept.
  broker().subscribe("old-channel", alice);
  const auto reconciled = reconcile_user_subscriptions(state(), alice);
  ASSERT_FALSE(reconciled);
  EXPECT_TRUE(reconciled.error().starts_with("failed to load visible channels for server missing-server: 404"))
      << reconciled.error();
  EXPECT_EQ(broker().get_user_subscriptions(alice), std::vector<std::string>{"old-channel"});
  // The good server's channel must not appear either: one failing server holds back the changes
  // for the others, so a user never ends up with half of a new set.
  EXPECT_TRUE(broker().get_channel_subscribers(channel).empty());
}

TEST_F(Subscriptions, ServerMembersAreReconciledOneByOneAndFailuresKeepOldSubscriptions) {
  const auto owner = add_user("owner");
  const auto alice = add_user("alice");
  const auto bob = add_user("bob");
  const auto gone = add_user("gone");
  const auto server = add_server(owner);
  add_member(server, alice);
  add_member(server, bob);
  const auto general = add_channel(server, "general");
  exec("PRAGMA foreign_keys = OFF; INSERT INTO memberships (user_id, server_id, joined_at) VALUES ('" + bob +
       "', 'missing-server', '2024-01-01T00:00:00+00:00'); PRAGMA foreign_keys = ON;");

  auto alice_client = register_only(alice);
  auto bob_client = register_only(bob);
  // Gone has neither a membership row nor a connection and is tied to the server by this broker
  // entry alone. That he is cleared below shows that the pass also reaches users known just to the
  // broker.
  for (const auto& user : {alice, bob, gone}) broker().subscribe_server(server, user);
  broker().subscribe("old", bob);
  broker().subscribe("old", gone);

  ::testing::internal::CaptureStderr();
  reconcile_connected_server_members(state(), server);
  const auto log = ::testing::internal::GetCapturedStderr();

  // Alice is updated although bob's reconciliation fails in the same pass, so one user's error
  // does not stop the others.
  EXPECT_EQ(broker().get_user_subscriptions(alice), std::vector<std::string>{general});
  EXPECT_EQ(broker().get_user_subscriptions(bob), std::vector<std::string>{"old"});
  EXPECT_TRUE(broker().get_user_subscriptions(gone).empty());
  EXPECT_TRUE(broker().get_user_server_memberships(gone).empty());
  EXPECT_TRUE(log.starts_with("failed to reconcile subscriptions for user " + bob + " in server " + server +
                              "; keeping existing subscriptions: failed to load visible channels for server "))
      << log;
  // One newline means one logged line: bob's failure is reported once, and alice and gone add
  // nothing.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);
}

class VisibilitySync : public testing::GatewayFixture {};

// Keeps the order of the list, so comparing the result also checks sorting. A value that is not an
// array, or an item without an id, throws and fails the test.
std::vector<std::string> ids_of(const json::value& list) {
  std::vector<std::string> ids;
  for (const auto& item : list.as_array()) ids.emplace_back(item.at("id").as_string());
  return ids;
}

TEST_F(VisibilitySync, MembersGetTheChannelsAndCategoriesTheyMaySee) {
  const auto owner = add_user("owner");
  const auto alice = add_user("alice");
  const auto server = add_server(owner);
  add_member(server, alice);
  // The positions run against the order of creation: Empty 0, Hidden 1, Open 2. The sync must
  // therefore list Empty before Open, and leave out Hidden, whose one channel alice may not see.
  const auto open_category = add_category(server, "Open", 2);
  const auto hidden_category = add_category(server, "Hidden", 1);
  const auto empty_category = add_category(server, "Empty", 0);
  // The channel dated February is created before the one dated January at the same position 1, so
  // insertion order would give the wrong list. Expected is position first, then creation time:
  // first (0), earlier (1, January), later (1, February).
  const auto later = add_channel(server, "later", 1, "text", open_category, "2024-02-01T00:00:00+00:00");
  const auto first = add_channel(server, "first", 0, "voice", open_category);
  const auto earlier = add_channel(server, "earlier", 1, "text", std::nullopt, "2024-01-15T00:00:00+00:00");
  const auto hidden = add_private_channel(server, "hidden");
  // Moves the private channel into the Hidden category, since it was created without one.
  exec("UPDATE channels SET category_id = '" + hidden_category + "' WHERE id = '" + hidden + "'");
  // An override that grants the view still makes the channel private.
  const auto granted_role = add_role(server, 0, 1);
  // Alice is not given this role, yet she still sees the channel, now marked private.
  set_override(first, granted_role, 1, 0);
  // The sequences 1 and 7 leave a gap, so the expected 7 can only be the highest sequence, not the
  // number of messages, which is 2. A channel without messages reports 0.
  exec("INSERT INTO messages (id, channel_id, author_id, content, nonce, sequence, created_at) VALUES "
       "('m1', '" + earlier + "', '" + owner + "', 'a', '', 1, '2024-01-01T00:00:00+00:00'), "
       "('m2', '" + earlier + "', '" + owner + "', 'b', '', 7, '2024-01-01T00:00:00+00:00')");

  auto alice_client = register_only(alice);
  auto owner_client = register_only(owner);
  broker().subscribe_server(server, alice);
  broker().subscribe_server(server, owner);
  sync_connected_server_members(state(), server);

  const auto alice_sync = alice_client.frames_of("server_channels_sync");
  ASSERT_EQ(alice_sync.size(), 1u);
  const auto& data = alice_sync[0].at("data");
  EXPECT_EQ(data.at("server_id").as_string(), server);
  EXPECT_EQ(ids_of(data.at("channels")), (std::vector<std::string>{first, earlier, later}));
  EXPECT_EQ(ids_of(data.at("categories")), (std::vector<std::string>{empty_category, open_category}));
  const auto& channels = data.at("channels").as_array();
  EXPECT_EQ(channels[0].at("channel_type").as_string(), "voice");
  EXPECT_TRUE(channels[0].at("is_private").as_bool());
  EXPECT_FALSE(channels[1].at("is_private").as_bool());
  EXPECT_EQ(channels[1].at("last_sequence").as_int64(), 7);
  EXPECT_EQ(channels[2].at("last_sequence").as_int64(), 0);

  const auto owner_sync = owner_client.frames_of("server_channels_sync");
  ASSERT_EQ(owner_sync.size(), 1u);
  // The owner sees the private channel as well: first, earlier, later and hidden make four.
  EXPECT_EQ(owner_sync[0].at("data").at("channels").as_array().size(), 4u);
}

TEST_F(VisibilitySync, MemberWhoSeesNoChannelGetsEmptyLists) {
  const auto owner = add_user("owner");
  const auto alice = add_user("alice");
  const auto server = add_server(owner);
  add_member(server, alice);
  // An empty category was listed in the test above, where alice could see some channels. Here she
  // sees none, so even this category is withheld.
  add_category(server, "Empty");
  add_private_channel(server, "hidden");

  const auto visible = load_visible_server_state(state(), server, alice);
  // Must stop the test on failure, because the lines below dereference the result.
  ASSERT_TRUE(visible) << visible.error();
  EXPECT_TRUE(visible->channels.empty());
  EXPECT_TRUE(visible->categories.empty());
}

TEST_F(VisibilitySync, ChannelEventsReachOnlyMembersWhoMayViewTheChannel) {
  const auto owner = add_user("owner");
  const auto admin = add_user("admin");
  const auto alice = add_user("alice");
  const auto server = add_server(owner);
  add_member(server, admin);
  add_member(server, alice);
  // This role is the one difference between admin and alice, who are otherwise both plain members.
  // It lets admin see the private channel without an override on it.
  assign_role(server, admin, add_role(server, 64, 1));
  const auto hidden = add_private_channel(server, "hidden");

  auto owner_client = register_only(owner);
  auto admin_client = register_only(admin);
  auto alice_client = register_only(alice);
  // All three are subscribed to the server, so a frame that fails to arrive was held back by
  // channel visibility and not by a missing subscription.
  for (const auto& user : {owner, admin, alice}) broker().subscribe_server(server, user);

  send_to_channel_visible_members(
      state(), server, hidden, model::WsServerMessage(model::ws_server::VoiceStateRemove{owner, hidden}));
  EXPECT_EQ(owner_client.frames_of("voice_state_remove").size(), 1u);
  EXPECT_EQ(admin_client.frames_of("voice_state_remove").size(), 1u);
  // Looks at frames of every type, so alice must not receive the event in some other form either.
  EXPECT_TRUE(alice_client.frames().empty());
}

}  // namespace
}  // namespace tovik::ws
