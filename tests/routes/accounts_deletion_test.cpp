/*
 * Deletes accounts through the delete_account route and checks what is removed, what stays under
 * an anonymised name and what connected users are told. The users, server and conversations come
 * from FilesTest, and each test adds the rows it needs before the deletion. Afterwards the tables
 * are read through count and text, while live frames are read from listeners opened beforehand.
 */
#include <gtest/gtest.h>

#include "server/auth/account_deletion.hpp"
#include "tests/routes/files_fixture.hpp"
// After the fixture, whose helpers name tovik::auth as auth.
#include "server/routes/auth.hpp"

namespace tovik::routes::testing {
namespace {

// Adds two shortcuts to the shared fixture: one sends the deletion as a given user, the other
// reads a single text value.
class AccountDeletion : public FilesTest {
 protected:
  Answer delete_account(const std::string& user) { return send(&auth_routes::delete_account, user, {}); }
  // The outer optional is empty when there is no row, which fails the test; the inner one is empty
  // for an SQL NULL, which comes back as the word NULL. That lets a caller compare a cleared
  // column like other text.
  std::string text(const std::string& sql) {
    auto value = pool().query_one<std::optional<std::string>>(sql);
    EXPECT_TRUE(value.has_value()) << sql;
    return value && *value ? **value : std::string("NULL");
  }
};

TEST_F(AccountDeletion, AnonymisesTheRowAndRevokesEverything) {
  // Gives alice something to lose in each of these tables. She stands in user_id of one friendship
  // and in friend_id of the other, so a delete that looks at one column only would leave a row.
  exec(R"sql(
    UPDATE users SET email = 'alice@example.com', email_verified = 1, header = 'h', status_text = 'busy',
      totp_secret = 'sealed', totp_enabled = 1, password_hash = 'hash' WHERE id = 'alice';
    INSERT INTO pending_logins (ticket, user_id, expires_at) VALUES ('t', 'alice', '2999-01-01T00:00:00Z');
    INSERT INTO user_recovery_codes (id, user_id, code_hash, created_at) VALUES ('r', 'alice', 'x', 'now');
    INSERT INTO email_verification_codes (id, user_id, code, expires_at) VALUES ('e', 'alice', 'x', 1);
    INSERT INTO password_reset_codes (id, user_id, code, expires_at) VALUES ('p', 'alice', 'x', 1);
    INSERT INTO oauth_accounts (provider, provider_id, user_id) VALUES ('github', '1', 'alice');
    INSERT INTO friendships (user_id, friend_id, status, created_at) VALUES
      ('alice', 'bob', 'accepted', 'now'), ('carol', 'alice', 'pending', 'now');
  )sql");
  const std::string in_server = insert_message("general", "alice", 1);
  insert_message("dm", "alice", 1);
  // Written by carol, to show that a conversation goes with the messages of both sides.
  insert_message("blocked", "carol", 1);
  // The reaction sits on a message that survives, so it cannot vanish merely because its message
  // did.
  exec("INSERT INTO reactions (id, message_id, channel_id, user_id, emoji, created_at) VALUES ('r1', '" + in_server +
       "', 'general', 'alice', 'x', 'now')");
  // Held until the test ends, so the empty subscriptions checked later come from the deletion and
  // not from a closed listener.
  auto live = listen("alice", {"general", "dm"}, {"s"});

  const auto answer = delete_account("alice");
  ASSERT_EQ(answer.status, 204u) << answer.body;
  // The empty third field is the password hash. It must be an empty text: joining a NULL with ||
  // would turn the entire result into NULL.
  EXPECT_EQ(text("SELECT username || '|' || display_name || '|' || password_hash || '|' || email_verified || '|' || "
                 "token_version FROM users WHERE id = 'alice'"),
            "deleted_alice|Deleted User||0|1");
  // Three separate queries, since one NULL would swallow the others if they were joined in SQL.
  EXPECT_EQ(text("SELECT email FROM users WHERE id = 'alice'") + text("SELECT avatar FROM users WHERE id = 'alice'") +
                text("SELECT totp_secret FROM users WHERE id = 'alice'"),
            "NULLNULLNULL");
  // Header and status text are left as they were: 'h' and 'busy' join to hbusy.
  EXPECT_EQ(text("SELECT header || status_text FROM users WHERE id = 'alice'"), "hbusy");
  // A table name cannot be bound as a parameter, so it is joined into the statement.
  for (const char* table : {"pending_logins", "user_recovery_codes", "email_verification_codes",
                            "password_reset_codes", "oauth_accounts", "reactions", "memberships",
                            "member_roles"}) {
    EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM ") + table + " WHERE user_id = 'alice'"), 0) << table;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM friendships WHERE 'alice' IN (user_id, friend_id)"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM dm_channels"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE channel_id IN ('dm', 'blocked')"), 0);
  // What alice wrote in somebody else's server stays, under the anonymised account.
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE id = '" + in_server + "'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM servers"), 1);

  EXPECT_TRUE(state_.broker->get_user_subscriptions("alice").empty());
  EXPECT_EQ(send(&auth_routes::me, "alice", {}).status, 401u);  // the token of before
}

TEST_F(AccountDeletion, EveryCoMemberSeesTheAccountGoOffline) {
  auto alice = listen("alice", {"general"}, {"s"});
  auto bob = listen("bob", {"general"}, {"s"});
  auto carol = listen("carol", {}, {});
  // Reading the frames empties the listener, so what is counted later was sent by the deletion.
  bob->frames();
  carol->frames();

  ASSERT_EQ(delete_account("alice").status, 204u);
  const auto frames = bob->frames();
  // Exactly two frames, and in this order: first the offline status, then the cleared activity.
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(boost::json::serialize(frames[0]),
            R"({"type":"presence_update","data":{"user_id":"alice","status":"offline"}})");
  EXPECT_EQ(frames[1].at("type").as_string(), "activity_clear");
  EXPECT_TRUE(carol->frames().empty());  // shares no server with her
}

// The opposite of a message in somebody else's server: bob's message goes here, because the server
// it was written in belongs to the deleted account.
TEST_F(AccountDeletion, OwnedServersGoWithEverythingInThem) {
  insert_message("general", "bob", 1);
  exec(R"sql(
    INSERT INTO invites (id, server_id, code, creator_id, created_at) VALUES ('i', 's', 'CODE', 'owner', 'now');
    INSERT INTO categories (id, server_id, name, position, created_at) VALUES ('c', 's', 'Cat', 0, 'now');
  )sql");
  ASSERT_EQ(delete_account("owner").status, 204u);
  for (const char* table : {"servers", "channels", "roles", "member_roles", "memberships", "invites", "categories",
                            "channel_overrides"}) {
    EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM ") + table), 0) << table;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE channel_id = 'general'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM dm_channels"), 2);  // other people's conversations stay
}

// Names are compared without regard to case, so DELETED_BOB already blocks deleted_bob. The next
// try, deleted_bob_1, is taken too, which leaves deleted_bob_2. The last check needs no suffix: a
// 36-character id after the eight characters of deleted_ already makes 44.
TEST_F(AccountDeletion, TakenNamesNeverStopADeletion) {
  exec(R"sql(
    INSERT INTO users (id, username, password_hash, display_name, created_at) VALUES
      ('x1', 'DELETED_BOB', 'x', 'x', 'now'), ('x2', 'deleted_bob_1', 'x', 'x', 'now');
  )sql");
  ASSERT_EQ(delete_account("bob").status, 204u);
  EXPECT_EQ(text("SELECT username FROM users WHERE id = 'bob'"), "deleted_bob_2");
  // A server-made id gives a name longer than any that registration or external sign-in makes.
  EXPECT_GT(tovik::auth::deleted_username("0b6e2b8a-6f37-4c1e-9d1e-5f0e8a7f1c2d", 0).size(), 32u);
}

}  // namespace
}  // namespace tovik::routes::testing
