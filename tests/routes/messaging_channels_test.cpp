// Channels, channel deletion, permission overrides and categories, with what connected members are
// told after each change.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/routes/categories.hpp"
#include "server/routes/channels.hpp"
#include "server/routes/messages.hpp"
#include "server/gateway/message_changes.hpp"
#include "tests/routes/messaging_fixture.hpp"

namespace tovik::routes::testing {
namespace {

namespace json = boost::json;

// Adds: role "chanmgr" (MANAGE_CHANNELS, position 3) held by "mgr", role "adm" (ADMINISTRATOR,
// position 1) held by "admin", role "top" (position 5, nobody), "muted" moved to position 4; category "cat" of s; server "s2"
// with category "othercat" and role "otherrole".
class ChannelsTest : public MessagingTest {
 protected:
  // Runs after the base constructor, so server "s" and its roles already exist. The resulting
  // ranks in "s" are everyone 0, adm 1, mods 2, chanmgr 3, muted 4, top 5; the rank cases further
  // down depend on this order. Permission value 2 is MANAGE_CHANNELS and 64 is ADMINISTRATOR.
  ChannelsTest() {
    seed::user(pool(), "mgr", {.display_name = "Mgr"});
    seed::user(pool(), "admin", {.display_name = "Admin"});
    seed::member(pool(), "mgr", "s");
    seed::member(pool(), "admin", "s");
    seed::server(pool(), "s2", "carol", {.name = "Other"});
    exec(R"sql(
      UPDATE roles SET position = 4 WHERE id = 'muted';
      INSERT INTO roles (id, server_id, name, permissions, position, is_default, created_at) VALUES
        ('chanmgr', 's', 'chanmgr', 2, 3, 0, '2024-01-01T00:00:00+00:00'),
        ('adm', 's', 'adm', 64, 1, 0, '2024-01-01T00:00:00+00:00'),
        ('top', 's', 'top', 0, 5, 0, '2024-01-01T00:00:00+00:00');
      INSERT INTO member_roles (user_id, server_id, role_id) VALUES ('mgr', 's', 'chanmgr'), ('admin', 's', 'adm');
      INSERT INTO categories (id, server_id, name, position, created_at)
        VALUES ('cat', 's', 'Cat', 1, '2024-01-01T00:00:00+00:00');
      INSERT INTO categories (id, server_id, name, position, created_at)
        VALUES ('othercat', 's2', 'Other', 1, '2024-01-01T00:00:00+00:00');
      INSERT INTO roles (id, server_id, name, permissions, position, is_default, created_at)
        VALUES ('otherrole', 's2', 'other', 0, 1, 0, '2024-01-01T00:00:00+00:00');
    )sql");
  }

  // The body goes in as raw JSON text, so a case can send values a typed helper would not allow.
  // The owner is the default caller because most cases are not about permissions.
  Answer create(const std::string& body, const std::string& user = "owner") {
    return call(channels::create_channel, user, {"s"}, body);
  }

  // The channel ids of the caller's list, in order.
  std::vector<std::string> listed(const std::string& user) {
    // as_array() throws when the answer is an error object, so this helper suits callers who are
    // members of "s"; refusals are tested by calling the handler directly.
    const auto answer = call(channels::list_channels, user, {"s"});
    std::vector<std::string> ids;
    for (const auto& channel : answer.json.as_array()) ids.push_back(text(channel.at("id")));
    return ids;
  }

  // Reads the stored row rather than a route's answer. An id without a row fails the expectation
  // inside count() and gives -1.
  std::int64_t position(const std::string& channel_id) {
    return count("SELECT position FROM channels WHERE id = '" + channel_id + "'");
  }

  // The role id travels twice, in the path and in the body. body_role makes the two differ; left
  // empty, the body repeats the path's role.
  Answer set_override(const std::string& user, const std::string& channel, const std::string& role,
                      std::int64_t allow, std::int64_t deny, const std::string& body_role = {}) {
    json::object body{{"role_id", body_role.empty() ? role : body_role}, {"allow", allow}, {"deny", deny}};
    return call(channels::set_channel_override, user, {channel, role}, json::serialize(body));
  }
};

// A new channel gets the highest position of its group plus one, where a group is one category or
// the channels without any.
TEST_F(ChannelsTest, CreationNumbersChannelsWithinTheirGroup) {
  auto first = create(R"({"name":" spaced "})");
  ASSERT_EQ(first.status, 201u) << first.body;
  // "hidden" is the last uncategorised channel, at 1, so the new one lands at 2.
  EXPECT_EQ(first.json.at("position"), 2);
  // Surrounding spaces are kept in the stored name, although a name of nothing but spaces is
  // refused below.
  EXPECT_EQ(first.json.at("name"), " spaced ");
  EXPECT_EQ(first.json.at("channel_type"), "text");
  EXPECT_EQ(first.json.at("is_private"), false);
  EXPECT_FALSE(first.json.as_object().contains("last_sequence"));

  // "cat" has no channels yet, so its numbering starts at 0 whatever the uncategorised channels
  // hold.
  EXPECT_EQ(create(R"({"name":"in cat","category_id":"cat","channel_type":"voice"})").json.at("position"), 0);
  // Opens a gap to tell highest-plus-one from a row count: three uncategorised channels exist, yet
  // the next position must be 8, not 3.
  exec("UPDATE channels SET position = 7 WHERE id = '" + text(first.json.at("id")) + "';");
  EXPECT_EQ(create(R"({"name":"next"})").json.at("position"), 8);
  EXPECT_EQ(create(R"({"name":"cat2","category_id":"cat"})").json.at("position"), 1);

  // An empty error stands for an answer without an "error" member, which is what Answer::error()
  // gives for the 422 case.
  struct Case {
    std::string body;
    std::string user;
    unsigned status;
    std::string error;
  };
  // The name of 101 characters is one past the limit. "othercat" does exist, but in "s2", and is
  // answered as not found rather than forbidden.
  const std::vector<Case> cases = {
      {R"({"name":"x"})", "alice", 403, "Missing permission"},
      {R"({"name":"   "})", "owner", 400, "Channel name cannot be empty"},
      {R"({"name":")" + std::string(101, 'n') + R"("})", "owner", 400, "Channel name must be at most 100 characters"},
      {R"({"name":"x","category_id":"othercat"})", "owner", 404, "Category not found"},
      {R"({"name":"x","channel_type":"stage"})", "owner", 422, ""},
  };
  for (const auto& c : cases) {
    auto answer = create(c.body, c.user);
    EXPECT_EQ(answer.status, c.status) << c.body;
    EXPECT_EQ(answer.error(), c.error) << c.body;
  }
  // The largest signed 32-bit value. Highest plus one no longer fits, so creation must be refused
  // instead of wrapping to a negative position.
  exec("UPDATE channels SET position = 2147483647 WHERE id = 'hidden';");
  auto overflow = create(R"({"name":"beyond"})");
  EXPECT_EQ(overflow.status, 400u);
  EXPECT_EQ(overflow.error(), "Channel position out of range");
}

TEST_F(ChannelsTest, TheListShowsWhatTheMemberMayViewWithSequencesAndPrivacy) {
  insert_message("general", "alice", 1);
  insert_message("general", "alice", 2);
  // "mod" sees both channels: the allow of VIEW_CHANNEL for role "mods" outweighs the deny for the
  // default role on "hidden".
  auto for_mod = call(channels::list_channels, "mod", {"s"});
  ASSERT_EQ(for_mod.status, 200u);
  ASSERT_EQ(for_mod.json.as_array().size(), 2u);
  EXPECT_EQ(for_mod.json.at(0).at("last_sequence"), 2);
  EXPECT_EQ(for_mod.json.at(0).at("is_private"), false);  // its override touches SEND only
  // A channel without messages reports 0, not null.
  EXPECT_EQ(for_mod.json.at(1).at("last_sequence"), 0);
  EXPECT_EQ(for_mod.json.at(1).at("is_private"), true);

  EXPECT_EQ(listed("alice"), std::vector<std::string>{"general"});
  EXPECT_EQ(call(channels::list_channels, "carol", {"s"}).error(), "Not a member of this server");
  // Denies VIEW_CHANNEL (1) to the default role on "general" as well. A member who may view
  // nothing gets an empty array, while a non-member such as carol gets an error.
  exec("INSERT INTO channel_overrides (channel_id, role_id, allow, deny) VALUES ('general', 'everyone', 0, 1);");
  EXPECT_EQ(call(channels::list_channels, "alice", {"s"}).json, json::array());
}

// A field missing from the body keeps its value, while an explicit null clears it; the two must
// not be merged when the body is parsed.
TEST_F(ChannelsTest, UpdateChangesOnlyTheFieldsGiven) {
  // Gives both nullable fields a value first, otherwise a kept field and a cleared one would look
  // the same.
  exec("UPDATE channels SET topic = 'old', category_id = 'cat' WHERE id = 'general';");
  auto renamed = call(channels::update_channel, "owner", {"general"}, R"({"name":"renamed"})");
  ASSERT_EQ(renamed.status, 200u) << renamed.body;
  EXPECT_EQ(renamed.json.at("topic"), "old");
  EXPECT_FALSE(renamed.json.as_object().contains("last_sequence"));

  auto cleared = call(channels::update_channel, "owner", {"general"}, R"({"topic":null,"category_id":null})");
  EXPECT_TRUE(cleared.json.at("topic").is_null());
  EXPECT_TRUE(cleared.json.at("category_id").is_null());
  // Leaving the category does not renumber the channel; it keeps position 0.
  EXPECT_EQ(cleared.json.at("position"), 0);
  auto unchanged = call(channels::update_channel, "owner", {"general"}, "{}");
  EXPECT_EQ(unchanged.json.at("name"), "renamed");
  // Privacy is worked out for the update answer too: the default role is denied VIEW_CHANNEL on
  // "hidden".
  EXPECT_EQ(call(channels::update_channel, "owner", {"hidden"}, "{}").json.at("is_private"), true);

  EXPECT_EQ(call(channels::update_channel, "owner", {"general"}, R"({"category_id":"othercat"})").error(),
            "Category not found");
  EXPECT_EQ(call(channels::update_channel, "alice", {"general"}, R"({"name":"x"})").error(), "Missing permission");
  EXPECT_EQ(call(channels::update_channel, "owner", {"nowhere"}, "{}").error(), "Channel not found");
}

TEST_F(ChannelsTest, PlacingAChannelShiftsTheOthersOfItsNewGroup) {
  // The uncategorised group is now general 0, hidden 1, third 2. Placing "third" at 0 pushes the
  // channels from 0 upwards along by one, so "general" moves to 1.
  seed::channel(pool(), "third", "s", {.position = 2, .created_at = "2024-01-03T00:00:00+00:00"});
  EXPECT_EQ(call(channels::reorder_channel, "owner", {"s"}, R"({"channel_id":"third","position":0})").status, 204u);
  EXPECT_EQ(listed("owner"), (std::vector<std::string>{"third", "general", "hidden"}));
  EXPECT_EQ(position("general"), 1);

  // Negative positions are accepted and stored as given, not clamped to 0.
  EXPECT_EQ(call(channels::reorder_channel, "owner", {"s"}, R"({"channel_id":"general","category_id":"cat","position":-3})")
                .status,
            204u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM channels WHERE id = 'general' AND category_id = 'cat' AND position = -3"), 1);
  // Here a missing category_id means no category, so "general" leaves "cat". This differs from
  // update_channel, where a missing category_id keeps the current one.
  EXPECT_EQ(call(channels::reorder_channel, "owner", {"s"}, R"({"channel_id":"general","position":0})").status, 204u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM channels WHERE category_id IS NULL"), 3);

  // MANAGE_MESSAGES, which "mod" holds, does not cover reordering; MANAGE_CHANNELS is needed.
  EXPECT_EQ(call(channels::reorder_channel, "mod", {"s"}, R"({"channel_id":"general","position":0})").error(),
            "Missing permission");
  EXPECT_EQ(call(channels::reorder_channel, "owner", {"s"}, R"({"channel_id":"nope","position":0})").error(),
            "Channel not found");
  EXPECT_EQ(
      call(channels::reorder_channel, "owner", {"s"}, R"({"channel_id":"general","category_id":"othercat","position":0})")
          .error(),
      "Category not found");
}

TEST_F(ChannelsTest, AShiftBeyondThirtyTwoBitsIsRefusedAndChangesNothing) {
  exec("UPDATE channels SET position = 2147483647 WHERE id = 'hidden';");
  // Making room at 5 would push "hidden" from 2147483647 to one more than 32 bits hold. Both rows
  // are read back afterwards, to show that neither the shift nor the move was stored in part.
  auto refused = call(channels::reorder_channel, "owner", {"s"}, R"({"channel_id":"general","position":5})");
  EXPECT_EQ(refused.status, 400u);
  EXPECT_EQ(refused.error(), "Channel position out of range");
  EXPECT_EQ(position("hidden"), 2147483647);
  EXPECT_EQ(position("general"), 0);
}

TEST_F(ChannelsTest, DeletionRemovesEverythingOfTheChannelAndClearsServerReferences) {
  const std::string message = insert_message("general", "alice", 1);
  // Creates one row of each kind that points at the channel, plus both server columns, so that a
  // reference left behind shows up in the counts below.
  exec("UPDATE servers SET afk_channel_id = 'general', patch_notes_channel_id = 'general' WHERE id = 's';"
       "INSERT INTO reactions (id, message_id, channel_id, user_id, emoji, created_at) VALUES "
       "('r', '" + message + "', 'general', 'bob', 'x', '2024-01-01T00:00:00+00:00');"
       "INSERT INTO voice_states (user_id, channel_id, server_id, joined_at) VALUES "
       "('bob', 'general', 's', '2024-01-01T00:00:00+00:00');");
  // Must come before the deletion, since a listener receives only what is sent while it is
  // connected.
  auto bob = listen("bob", {"general"}, {"s"});

  EXPECT_EQ(call(channels::delete_channel, "alice", {"general"}).error(), "Missing permission");
  EXPECT_EQ(call(channels::delete_channel, "owner", {"general"}).status, 204u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM servers WHERE id = 's' AND afk_channel_id IS NULL AND "
                  "patch_notes_channel_id IS NULL"),
            1);
  // Counting the whole table is enough here, as all messages, reactions and voice states of this
  // test belong to "general".
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM reactions"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM voice_states"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM channel_overrides WHERE channel_id = 'general'"), 0);

  auto frames = bob->frames();
  // Two frames in total, so alice's refused attempt announced nothing. The deletion itself comes
  // before the refreshed channel list.
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].at("type"), "channel_deleted");
  EXPECT_EQ(frames[0].at("data"), json::parse(R"({"server_id":"s","channel_id":"general"})"));
  EXPECT_EQ(frames[1].at("type"), "server_channels_sync");
  // A repeated channel deletion is an error, unlike a repeated override deletion, which succeeds
  // again.
  EXPECT_EQ(call(channels::delete_channel, "owner", {"general"}).error(), "Channel not found");
}

// Setting an override needs valid bits, MANAGE_CHANNELS, possession of the bits being changed and
// a highest role above the target role.
TEST_F(ChannelsTest, OverrideChangesAreGuardedByRightsBitsAndRank) {
  struct Case {
    std::string user;
    std::string role;
    std::int64_t allow;
    std::int64_t deny;
    unsigned status;
    std::string error;
  };
  // Order matters. The first case shows the overlap check running before the permission check, as
  // alice lacks the right yet gets 400. "mgr" ranks 3, so "chanmgr" at 3 is refused as equal and
  // "mods" at 2 is accepted. ADMINISTRATOR does not lift the rank rule ("muted" is 4 against 1),
  // but it does stand in for bits not held: the last case denies 2, and replaces the 1024 the
  // owner has just set.
  const std::vector<Case> cases = {
      {"alice", "mods", 1, 1, 400, "A permission cannot be both allowed and denied"},
      {"mgr", "mods", 16384, 0, 400, "Invalid permission bits"},
      {"mgr", "mods", 0, -1, 400, "Invalid permission bits"},
      {"alice", "mods", 128, 0, 403, "Missing permission"},
      {"mgr", "mods", 1024, 0, 403, "Cannot modify channel permissions you do not hold"},
      {"mgr", "otherrole", 128, 0, 400, "Role not found in this server"},
      {"mgr", "top", 128, 0, 403, "Cannot modify channel overrides for roles at or above your highest role"},
      {"mgr", "chanmgr", 128, 0, 403, "Cannot modify channel overrides for roles at or above your highest role"},
      {"admin", "muted", 128, 0, 403, "Cannot modify channel overrides for roles at or above your highest role"},
      {"mgr", "mods", 128, 1, 204, ""},
      {"owner", "everyone", 1024, 0, 204, ""},
      {"admin", "everyone", 0, 2, 204, ""},
  };
  for (const auto& c : cases) {
    auto answer = set_override(c.user, "general", c.role, c.allow, c.deny);
    EXPECT_EQ(answer.status, c.status) << c.user << " on " << c.role;
    EXPECT_EQ(answer.error(), c.error) << c.user << " on " << c.role;
  }
  // The bits are 0 and the path's role is one "mgr" may edit, so the mismatch of ids is what gets
  // refused.
  EXPECT_EQ(set_override("mgr", "general", "mods", 0, 0, "muted").error(), "Role id in path and body must match");

  auto overrides = call(channels::list_channel_overrides, "mgr", {"general"});
  ASSERT_EQ(overrides.status, 200u);
  // The fixture's override for "muted" plus the two targets accepted above, "mods" and "everyone";
  // the refused cases left no rows.
  EXPECT_EQ(overrides.json.as_array().size(), 3u);
  EXPECT_EQ(call(channels::list_channel_overrides, "alice", {"general"}).error(), "Missing permission");
}

TEST_F(ChannelsTest, ReplacingOrRemovingAnOverrideNeedsItsCurrentBitsToo) {
  // "mgr" does not hold 1024. The new value 128 would be fine on its own, so the refusal comes
  // from the bits already stored, which a replacement or removal would take away.
  exec("INSERT INTO channel_overrides (channel_id, role_id, allow, deny) VALUES ('general', 'mods', 1024, 0);");
  EXPECT_EQ(set_override("mgr", "general", "mods", 128, 0).error(), "Cannot modify channel permissions you do not hold");
  EXPECT_EQ(call(channels::delete_channel_override, "mgr", {"general", "mods"}).error(),
            "Cannot modify channel permissions you do not hold");
  EXPECT_EQ(count("SELECT allow FROM channel_overrides WHERE channel_id = 'general' AND role_id = 'mods'"), 1024);

  auto bob = listen("bob", {"general"}, {"s"});
  EXPECT_EQ(call(channels::delete_channel_override, "owner", {"general", "mods"}).status, 204u);
  // Removing an override that is already gone still answers 204 and sends both events again, as
  // the doubled list below shows.
  EXPECT_EQ(call(channels::delete_channel_override, "owner", {"general", "mods"}).status, 204u);
  EXPECT_EQ(bob->types(), (std::vector<std::string>{"channel_override_deleted", "server_channels_sync",
                                                    "channel_override_deleted", "server_channels_sync"}));
}

TEST_F(ChannelsTest, AChannelHiddenByAnOverrideLeavesTheMembersListHistoryAndLiveEvents) {
  // Connected and subscribed before the change, so the test can see the live subscription being
  // withdrawn.
  auto alice = listen("alice", {"general"}, {"s"});
  ASSERT_EQ(set_override("owner", "general", "everyone", 0, 1).status, 204u);

  // She is not told about the override, and her channel list no longer has the channel.
  auto frames = alice->frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].at("type"), "server_channels_sync");
  // "hidden" was already out of her sight, so losing "general" leaves the list empty.
  EXPECT_TRUE(frames[0].at("data").at("channels").as_array().empty());
  EXPECT_TRUE(listed("alice").empty());
  EXPECT_EQ(call(messages::list_messages, "alice", {"general"}).error(), "Missing permission");

  // Her subscription went with it: new messages no longer reach her.
  gateway::handle_send_message(state(), "owner", "general", "secret", "", std::nullopt);
  // frames() drained the earlier sync, so an empty result means nothing has arrived since.
  EXPECT_TRUE(alice->frames().empty());
  // Shows that the message was really stored; without this, a failed send would also explain her
  // silence.
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 1);

  // Lifting it brings the channel back, with the event this time.
  ASSERT_EQ(call(channels::delete_channel_override, "owner", {"general", "everyone"}).status, 204u);
  // The exact list also shows that the message sent meanwhile is not delivered late.
  EXPECT_EQ(alice->types(), (std::vector<std::string>{"channel_override_deleted", "server_channels_sync"}));
  EXPECT_EQ(listed("alice"), std::vector<std::string>{"general"});
}

// ---- categories ----

TEST_F(ChannelsTest, CategoriesAreNumberedFromOneAndListedWhenEmptyOrVisible) {
  // Removes "cat" so numbering starts from nothing. The first category gets 1, whereas the first
  // channel of a group gets 0.
  exec("DELETE FROM categories WHERE server_id = 's';");
  auto first = call(categories::create_category, "owner", {"s"}, R"({"name":" A "})");
  ASSERT_EQ(first.status, 201u) << first.body;
  EXPECT_EQ(first.json.at("position"), 1);
  EXPECT_EQ(first.json.at("name"), " A ");
  exec("UPDATE categories SET position = 7;");
  auto second = call(categories::create_category, "owner", {"s"}, R"({"name":"B"})");
  EXPECT_EQ(second.json.at("position"), 8);
  EXPECT_EQ(call(categories::create_category, "alice", {"s"}, R"({"name":"C"})").error(), "Missing permission");
  EXPECT_EQ(call(categories::create_category, "owner", {"s"}, R"({"name":")" + std::string(101, 'c') + R"("})").error(),
            "Category name must be at most 100 characters");

  // Put the hidden channel alone in the first category: alice no longer sees that category.
  exec("UPDATE channels SET category_id = '" + text(first.json.at("id")) + "' WHERE id = 'hidden';");
  auto for_alice = call(categories::list_categories, "alice", {"s"});
  // "B" has no channels and is still listed, while the category whose one channel she cannot view
  // is left out. "mod" may view "hidden" and so gets both.
  ASSERT_EQ(for_alice.json.as_array().size(), 1u);
  EXPECT_EQ(for_alice.json.at(0).at("name"), "B");
  EXPECT_EQ(call(categories::list_categories, "mod", {"s"}).json.as_array().size(), 2u);
  EXPECT_EQ(call(categories::list_categories, "carol", {"s"}).error(), "Not a member of this server");
}

TEST_F(ChannelsTest, CategoriesAreRenamedMovedAndDeleted) {
  // The categories now stand at cat 1, b 2, c 3. "general" sits in "cat" at 4, a value that makes
  // a renumbering visible after the deletion.
  exec("INSERT INTO categories (id, server_id, name, position, created_at) VALUES "
       "('b', 's', 'B', 2, '2024-01-01T00:00:00+00:00'), ('c', 's', 'C', 3, '2024-01-01T00:00:00+00:00');"
       "UPDATE channels SET category_id = 'cat', position = 4 WHERE id = 'general';");
  auto renamed = call(categories::update_category, "owner", {"cat"}, R"({"name":"A"})");
  EXPECT_EQ(renamed.json.at("name"), "A");
  EXPECT_EQ(call(categories::update_category, "owner", {"cat"}, "{}").json.at("name"), "A");
  EXPECT_EQ(call(categories::update_category, "owner", {"nope"}, "{}").error(), "Category not found");

  // Categories at or past the target move up by one: "c" goes from 3 to 4. "b" stays at 2, so the
  // place "cat" left at 1 is not closed.
  EXPECT_EQ(call(categories::reorder_category, "owner", {"s"}, R"({"category_id":"cat","position":3})").status, 204u);
  EXPECT_EQ(count("SELECT position FROM categories WHERE id = 'b'"), 2);
  EXPECT_EQ(count("SELECT position FROM categories WHERE id = 'cat'"), 3);
  EXPECT_EQ(count("SELECT position FROM categories WHERE id = 'c'"), 4);
  EXPECT_EQ(call(categories::reorder_category, "owner", {"s"}, R"({"category_id":"othercat","position":1})").error(),
            "Category not found");
  // Placing "b" at 0 would have to shift "c" beyond the 32-bit range, so the move is refused as it
  // is for channels.
  exec("UPDATE categories SET position = 2147483647 WHERE id = 'c';");
  EXPECT_EQ(call(categories::reorder_category, "owner", {"s"}, R"({"category_id":"b","position":0})").error(),
            "Category position out of range");

  // Subscribed to the server but to no channel, so both frames below reach him through the server
  // alone.
  auto bob = listen("bob", {}, {"s"});
  EXPECT_EQ(call(categories::delete_category, "alice", {"cat"}).error(), "Missing permission");
  EXPECT_EQ(call(categories::delete_category, "owner", {"cat"}).status, 204u);
  // Deleting a category does not delete its channels. "general" becomes uncategorised and keeps
  // position 4.
  EXPECT_EQ(count("SELECT COUNT(*) FROM channels WHERE id = 'general' AND category_id IS NULL AND position = 4"), 1);
  auto frames = bob->frames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].at("data"), json::parse(R"({"server_id":"s","category_id":"cat"})"));
  EXPECT_EQ(call(categories::delete_category, "owner", {"cat"}).error(), "Category not found");
}

}  // namespace
}  // namespace tovik::routes::testing
