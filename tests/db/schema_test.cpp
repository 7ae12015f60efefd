/*
 * Exercises the start-up migration schema::init_db, plus schema::add_column, against a real SQLite
 * file in a temporary directory. The usual course is to bring the file into some earlier, damaged
 * or fresh state with plain SQL, call init() as a server start would, and read tables, catalogue
 * and captured console output back through one shared pool. Calling init() again on the same pool
 * plays the part of a later start, so the order of init() calls and inserted rows decides what a
 * test proves. States that enforced foreign keys would refuse are written through a second,
 * short-lived pool.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "server/base/conversation_keys.hpp"
#include "server/base/crypto.hpp"
#include "server/base/storage.hpp"
#include "server/db/rows.hpp"
#include "server/db/schema.hpp"
#include "tests/db/db_fixture.hpp"

namespace tovik::db {
namespace {

using testing::expect_ok;

// Passed to init_db at each start and used again by the tests to derive the sealing key, so that
// they can open what the start sealed. With two different secrets the opened keys could not be
// compared.
constexpr std::string_view kSecret = "test-token-secret";

// GoogleTest builds a new object for each test, so each has its own directory, database file and
// pool, and no test sees rows of another.
class SchemaTest : public ::testing::Test {
 protected:
  // Writes an older database with foreign keys off, as old versions and crashes left them.
  void write_fixture(std::string_view sql) {
    // The options are those of the shared pool except for the foreign keys, so both pools work on
    // the same file. The pool is a local and is released on return; the connections the tests use
    // afterwards keep their own setting.
    auto options = testing::file_options(dir_.file());
    options.foreign_keys = false;
    auto raw = Pool::create(options);
    expect_ok(raw->execute_batch(sql), "fixture");
  }

  // Opened at the first call rather than in the constructor, so a test can first write an old file
  // with write_fixture and have the shared pool meet it as existing data. Later calls return the
  // same pool, also across several init() calls.
  std::shared_ptr<Pool> pool() {
    if (!pool_) pool_ = Pool::create(testing::file_options(dir_.file()));
    return pool_;
  }

  // Fails the test if init_db returns an error, so tests of damaged databases also prove that the
  // damage does not stop the start. Tests that do not deal with images leave the uploader empty.
  void init(const schema::ImageUploader& upload = {}) {
    expect_ok(schema::init_db(*pool(), upload, kSecret, tovik::now()), "init_db");
  }

  // The whole catalogue as comparable rows, including the SQL text, so a table, index or trigger
  // that was rebuilt with another definition shows up and not only one that was added. SQLite
  // stores NULL as the SQL of the indexes it makes itself for UNIQUE and PRIMARY KEY, hence the
  // COALESCE into a plain string.
  std::vector<std::tuple<std::string, std::string, std::string>> schema_dump() {
    return expect_ok(pool()->query_all<std::string, std::string, std::string>(
        "SELECT type, name, COALESCE(sql, '') FROM sqlite_master ORDER BY type, name"));
  }

  // Leaves out names beginning with sqlite_, which SQLite reserves for its own objects, such as
  // the automatic indexes behind UNIQUE columns. The result is sorted, so lists compared with it
  // must be sorted too.
  std::vector<std::string> names_of(std::string_view type) {
    return expect_ok(pool()->query_all<std::string>(
        "SELECT name FROM sqlite_master WHERE type = ? AND name NOT LIKE 'sqlite_%' ORDER BY name",
        type));
  }

  std::vector<std::string> columns_of(std::string_view table) {
    return expect_ok(pool()->query_all<std::string>(
        "SELECT name FROM pragma_table_info(?) ORDER BY cid", table));
  }

  // For a query that gives one row with one integer; besides counts, the tests read single values
  // such as messages.details with it.
  std::int64_t count(std::string_view sql) { return expect_ok(pool()->query_one<std::int64_t>(sql)); }

  testing::TempDir dir_;
  // Declared after dir_ so that it is destroyed first: the fixture lets go of the database before
  // the directory that holds its file.
  std::shared_ptr<Pool> pool_;
};

TEST_F(SchemaTest, FreshDatabaseGetsTheWholeSchemaAndTheAssistant) {
  init();

  const std::vector<std::string> tables = names_of("table");
  // Compared element by element with the sorted names, so a new table has to be entered at its
  // alphabetical place. The count of 34 in OldDatabaseComesUpToDateWithItsRows has to change with
  // it.
  const std::vector<std::string> expected_tables{
      "attachments", "categories", "channel_overrides", "channels", "dm_channels",
      "email_verification_codes", "event_rsvps", "friendships", "invites", "member_roles",
      "memberships", "messages", "oauth_accounts", "password_reset_codes", "pending_logins",
      "pinned_messages", "poll_votes", "polls", "reactions", "read_markers", "reports", "roles",
      "scheduled_events", "server_folders", "servers", "soundboard_sounds", "stream_sessions",
      "stream_states", "user_badges", "user_recovery_codes", "user_settings", "users",
      "voice_states", "written_objects"};
  EXPECT_EQ(tables, expected_tables);

  // Also kept in alphabetical order. These 39 names, less the one that duplicate usernames block,
  // are the 38 that OldDatabaseComesUpToDateWithItsRows expects.
  const std::vector<std::string> expected_indexes{
      "idx_attachments_channel", "idx_attachments_message_id", "idx_categories_server",
      "idx_channel_overrides_channel_role", "idx_channel_overrides_role", "idx_channels_category",
      "idx_channels_server", "idx_dm_channels_pair", "idx_invites_server", "idx_member_roles_role",
      "idx_member_roles_server", "idx_member_roles_user_server", "idx_memberships_server_id",
      "idx_memberships_server_user", "idx_memberships_user_id", "idx_memberships_user_position",
      "idx_messages_author", "idx_messages_channel_sequence", "idx_messages_channel_sequence_unique",
      "idx_messages_reply_to", "idx_pinned_messages_message", "idx_reactions_channel",
      "idx_reactions_message_id", "idx_read_markers_channel", "idx_recovery_codes_user",
      "idx_roles_one_default_per_server", "idx_roles_server", "idx_roles_server_position",
      "idx_scheduled_events_channel", "idx_scheduled_events_server_starts", "idx_servers_afk_channel",
      "idx_servers_patch_notes_channel", "idx_soundboard_server", "idx_stream_sessions_user",
      "idx_stream_states_channel", "idx_stream_states_server", "idx_users_username_nocase",
      "idx_voice_states_channel", "idx_voice_states_server"};
  EXPECT_EQ(names_of("index"), expected_indexes);

  // The order is part of the check for this and the next two tables. SQLite's ADD COLUMN appends
  // at the end, so a column put in the middle of a declaration would leave new and upgraded
  // databases with different orders.
  EXPECT_EQ(columns_of("users"),
            (std::vector<std::string>{"id", "username", "password_hash", "display_name",
                                      "created_at", "token_version", "avatar", "header", "status",
                                      "email", "status_text", "email_verified", "totp_secret",
                                      "totp_enabled", "totp_last_step"}));
  EXPECT_EQ(columns_of("servers"),
            (std::vector<std::string>{"id", "name", "owner_id", "icon", "invite_code",
                                      "encryption_key", "created_at", "afk_channel_id",
                                      "afk_enabled", "afk_timeout", "patch_notes_channel_id",
                                      "last_patchnotes_version", "events_enabled"}));
  EXPECT_EQ(columns_of("messages"),
            (std::vector<std::string>{"id", "channel_id", "author_id", "content", "nonce",
                                      "sequence", "created_at", "edited_at", "reply_to_id",
                                      "is_system", "details"}));

  auto assistant = expect_ok(pool()->query_one<std::string, std::string, std::string, std::int64_t>(
      "SELECT username, password_hash, created_at, email_verified FROM users WHERE id = "
      "'system-tovik'"));
  // The creation time is a fixed text and not the time passed to init_db, so the row is the same
  // in every database.
  EXPECT_EQ(assistant, std::make_tuple(std::string("Tovik"), std::string("system-account-no-login"),
                                       std::string("2024-01-01T00:00:00Z"), std::int64_t{0}));
  // The assistant is the only account that a start creates by itself.
  EXPECT_EQ(count("SELECT COUNT(*) FROM users"), 1);
  // Asked of the open connection, so this is the mode really in force and not just the one
  // requested.
  EXPECT_EQ(expect_ok(pool()->query_one<std::string>("PRAGMA journal_mode")), "wal");
}

TEST_F(SchemaTest, SecondStartChangesNothing) {
  init();
  // The default role is stored with permissions 1, while a start gives a default role it creates
  // 385 (see OldDatabaseComesUpToDateWithItsRows). A start that handed out the grants again would
  // therefore change this row.
  expect_ok(pool()->execute_batch(
      "INSERT INTO users (id, username, password_hash, display_name, created_at) "
      " VALUES ('u1', 'ann', 'h', 'Ann', '2024-01-01T00:00:00+00:00');"
      "INSERT INTO servers (id, name, owner_id, encryption_key, created_at) "
      " VALUES ('s1', 'S', 'u1', '', '2024-01-01T00:00:00+00:00');"
      "INSERT INTO roles (id, server_id, name, permissions, position, is_default, created_at) VALUES"
      " ('r0', 's1', 'everyone', 1, 0, 1, '2024-01-01T00:00:00+00:00'),"
      " ('r1', 's1', 'mods', 0, 1, 0, '2024-01-01T00:00:00+00:00');"));
  init();  // adds the AFK channel of s1
  // The state to compare with is taken after the second start, because that one still has work to
  // do: s1 was inserted after the first and has no AFK channel yet. Only the third start must find
  // nothing to change.
  const auto schema_before = schema_dump();
  const auto data_before = expect_ok(pool()->query_all<std::string, std::int64_t, std::int64_t>(
      "SELECT id, permissions, position FROM roles ORDER BY id"));
  const auto channels_before = count("SELECT COUNT(*) FROM channels");

  init();
  EXPECT_EQ(schema_dump(), schema_before);
  // An administrator's removal of SEND_MESSAGES and CREATE_INVITE from the default role survives.
  EXPECT_EQ(expect_ok(pool()->query_all<std::string, std::int64_t, std::int64_t>(
                "SELECT id, permissions, position FROM roles ORDER BY id")),
            data_before);
  EXPECT_EQ(count("SELECT COUNT(*) FROM channels"), channels_before);
  // s1 has no invite code of the old kind, so there is nothing to turn into an invite, however
  // often the server starts.
  EXPECT_EQ(count("SELECT COUNT(*) FROM invites"), 0);
}

// Deleting a row that others reference makes SQLite find the referencing rows (to refuse the
// deletion, cascade it or clear the reference) with the equivalent of this SELECT. Every reference
// whose parent is deleted in normal use must find them through an index, not by reading the whole
// referencing table; accounts are anonymised, never deleted, so references to users are left out.
TEST_F(SchemaTest, ReferencesToDeletableRowsAreFoundThroughAnIndex) {
  init();
  // Gives one row for each column of each foreign key: id numbers the key within its table and seq
  // the column within the key. Sorting by seq keeps the columns of a composite key in order, and
  // "table" and "from" are quoted because they are SQL keywords.
  const auto references = expect_ok(pool()->query_all<std::string, std::string, std::int64_t, std::string>(
      "SELECT m.name, f.\"table\", f.id, f.\"from\" FROM sqlite_master m, pragma_foreign_key_list(m.name) f "
      "WHERE m.type = 'table' AND f.\"table\" <> 'users' ORDER BY m.name, f.id, f.seq"));
  std::map<std::pair<std::string, std::int64_t>, std::pair<std::string, std::string>> lookups;  // -> parent, WHERE
  for (const auto& [child, parent, id, column] : references) {
    // Rows of the same key meet in one entry, so a composite key on columns a and b becomes the
    // single condition "a = ? AND b = ?" and is not tested as two separate lookups.
    auto& [target, where] = lookups[{child, id}];
    target = parent;
    where += (where.empty() ? "" : " AND ") + column + " = ?";
  }
  // Guards against an empty pass: if the query above stopped finding references, the loop below
  // would have nothing to check and the test would succeed. Since references to users are filtered
  // out, an entry for messages has to come from another one.
  ASSERT_TRUE(lookups.contains({"messages", 0})) << "the reply reference is among the checked ones";
  for (const auto& [key, lookup] : lookups) {
    // The statement is only planned and never run, so its placeholders need no values and the
    // tables need no rows.
    const std::string sql = "SELECT 1 FROM " + key.first + " WHERE " + lookup.second;
    std::vector<std::string> plan;
    for (const auto& step : expect_ok(pool()->query_all<std::int64_t, std::int64_t, std::int64_t, std::string>(
             "EXPLAIN QUERY PLAN " + sql))) {
      // The fourth column of the plan is its readable text; the three before it are numbers that
      // are not needed here.
      plan.push_back(std::get<3>(step));
    }
    // SQLite words a lookup as "SEARCH table ..." and a full read as "SCAN table ...". The space
    // after the name keeps a longer table name with the same beginning from matching.
    const bool searched = std::any_of(plan.begin(), plan.end(), [&](const std::string& step) {
      return step.starts_with("SEARCH " + key.first + " ");
    });
    EXPECT_TRUE(searched) << sql << " (referencing " << lookup.first << "): " << ::testing::PrintToString(plan);
  }
}

TEST_F(SchemaTest, AddColumnTellsAddedFromExisting) {
  // No init() here: the database holds just this table, which is all that add_column needs.
  expect_ok(pool()->execute_batch("CREATE TABLE t (a TEXT)"));
  // The two calls are the same, and only the result differs: true when the column was added, false
  // when it was already there. That lets a caller tie a one-time fix of the data to the start that
  // really added the column.
  EXPECT_TRUE(expect_ok(schema::add_column(*pool(), "ALTER TABLE t ADD COLUMN b TEXT")));
  EXPECT_FALSE(expect_ok(schema::add_column(*pool(), "ALTER TABLE t ADD COLUMN b TEXT")));
  // A missing table must come back as an error. Taken for "already there", it would hide a broken
  // database behind a false.
  auto failure = schema::add_column(*pool(), "ALTER TABLE missing ADD COLUMN b TEXT");
  ASSERT_FALSE(failure);
  EXPECT_NE(failure.error().message.find("no such table"), std::string::npos);
}

// A database from before roles, invites, direct-conversation keys, membership positions and the
// later user columns. Its messages and attachments still reference channels, and messages carry a
// column that no current version declares.
constexpr std::string_view kOldShape = R"sql(
CREATE TABLE users (id TEXT PRIMARY KEY, username TEXT NOT NULL UNIQUE, password_hash TEXT NOT NULL,
  display_name TEXT NOT NULL, created_at TEXT NOT NULL, avatar TEXT, email TEXT);
CREATE TABLE servers (id TEXT PRIMARY KEY, name TEXT NOT NULL, owner_id TEXT NOT NULL REFERENCES users(id),
  icon TEXT, invite_code TEXT UNIQUE, encryption_key TEXT NOT NULL, created_at TEXT NOT NULL,
  afk_enabled INTEGER NOT NULL DEFAULT 1);
CREATE TABLE channels (id TEXT PRIMARY KEY, server_id TEXT NOT NULL REFERENCES servers(id) ON DELETE CASCADE,
  name TEXT NOT NULL, topic TEXT, created_at TEXT NOT NULL);
CREATE TABLE messages (id TEXT PRIMARY KEY, channel_id TEXT NOT NULL REFERENCES channels(id),
  author_id TEXT NOT NULL REFERENCES users(id), content TEXT NOT NULL, nonce TEXT NOT NULL,
  sequence INTEGER NOT NULL, created_at TEXT NOT NULL, legacy_note TEXT DEFAULT 'none');
CREATE TABLE memberships (user_id TEXT NOT NULL REFERENCES users(id),
  server_id TEXT NOT NULL REFERENCES servers(id) ON DELETE CASCADE, joined_at TEXT NOT NULL,
  PRIMARY KEY (user_id, server_id));
CREATE TABLE attachments (id TEXT PRIMARY KEY, message_id TEXT NOT NULL REFERENCES messages(id) ON DELETE CASCADE,
  channel_id TEXT NOT NULL REFERENCES channels(id), uploader_id TEXT NOT NULL REFERENCES users(id),
  filename TEXT NOT NULL, content_type TEXT NOT NULL, size INTEGER NOT NULL, width INTEGER, height INTEGER,
  created_at TEXT NOT NULL);
CREATE TABLE dm_channels (id TEXT PRIMARY KEY, user1_id TEXT NOT NULL REFERENCES users(id),
  user2_id TEXT NOT NULL REFERENCES users(id), created_at TEXT NOT NULL);

INSERT INTO users VALUES ('u1', 'Alice', 'h1', 'Alice', '2023-01-01T00:00:00+00:00', 'data:image/png;base64,AAAA', 'a@x.org');
INSERT INTO users VALUES ('u2', 'alice', 'h2', 'Alice 2', '2023-01-02T00:00:00+00:00', NULL, NULL);
INSERT INTO servers VALUES ('s1', 'One', 'u1', NULL, 'LEGACY1', 'k1', '2023-02-01T00:00:00+00:00', 1);
INSERT INTO servers VALUES ('s2', 'Two', 'u2', NULL, NULL, 'k2', '2023-02-02T00:00:00+00:00', 0);
INSERT INTO servers VALUES ('s3', 'Three', 'u2', NULL, '', 'k3', '2023-02-03T00:00:00+00:00', 1);
INSERT INTO channels VALUES ('c1', 's1', 'general', 'hi', '2023-02-01T00:00:00+00:00');
INSERT INTO channels VALUES ('c-afk', 's3', 'AFK', NULL, '2023-02-03T00:00:00+00:00');
INSERT INTO memberships VALUES ('u1', 's2', '2023-03-02T00:00:00+00:00');
INSERT INTO memberships VALUES ('u1', 's1', '2023-03-01T00:00:00+00:00');
INSERT INTO memberships VALUES ('u1', 's3', '2023-03-01T00:00:00+00:00');
INSERT INTO memberships VALUES ('u2', 's2', '2023-03-05T00:00:00+00:00');
INSERT INTO messages VALUES ('m1', 'c1', 'u1', 'hello', '', 1, '2023-04-01T00:00:00+00:00', 'kept');
INSERT INTO messages (id, channel_id, author_id, content, nonce, sequence, created_at)
  VALUES ('m2', 'c1', 'u2', 'again', 'n', 2, '2023-04-02T00:00:00+00:00');
INSERT INTO attachments VALUES ('a1', 'm1', 'c1', 'u1', 'f.png', 'image/png', 10, 2, 3, '2023-04-01T00:00:00+00:00');
INSERT INTO dm_channels VALUES ('d1', 'u1', 'u2', '2023-05-01T00:00:00+00:00');
INSERT INTO dm_channels VALUES ('d2', 'u2', 'u1', '2023-05-02T00:00:00+00:00');
)sql";

TEST_F(SchemaTest, OldDatabaseComesUpToDateWithItsRows) {
  // Has to come before the first use of pool(), so that the start meets an existing file. The rows
  // are chosen for the checks below: u1 joined s1 and s3 on the same day and s2 a day later, but
  // s2 is inserted first, so positions 0, 1, 2 for s1, s3, s2 show that the join time counts and
  // not the order of insertion.
  write_fixture(kOldShape);
  ::testing::internal::CaptureStderr();
  init();
  const std::string errors = ::testing::internal::GetCapturedStderr();

  // The same tables and indexes as a fresh database, less the username index that Alice/alice block.
  EXPECT_EQ(names_of("table").size(), 34u);
  auto indexes = names_of("index");
  // The old UNIQUE on username compares case, so 'Alice' and 'alice' could both be stored. An
  // index that ignores case cannot be built over them, and the start goes on without it.
  EXPECT_EQ(std::count(indexes.begin(), indexes.end(), "idx_users_username_nocase"), 0);
  EXPECT_EQ(indexes.size(), 38u);
  EXPECT_NE(errors.find("SECURITY: failed to create case-insensitive unique username index "
                        "idx_users_username_nocase: UNIQUE constraint failed"),
            std::string::npos)
      << errors;
  // The second report names the clash itself, in lower case and with the number of accounts, so an
  // operator can find the rows to rename.
  EXPECT_NE(errors.find("SECURITY: 2 users share the case-insensitive username 'alice'\n"),
            std::string::npos)
      << errors;

  // Messages and attachments no longer reference channels and keep every column and row.
  EXPECT_EQ(count("SELECT COUNT(*) FROM pragma_foreign_key_list('messages') WHERE \"table\" = 'channels'"), 0);
  // ALTER TABLE in SQLite cannot drop a declared reference from a column, so getting rid of it
  // takes more than adding columns. That is why the contents of both tables are compared in full
  // afterwards.
  EXPECT_EQ(count("SELECT COUNT(*) FROM pragma_foreign_key_list('attachments') WHERE \"table\" = 'channels'"), 0);
  // legacy_note shows that a column unknown to the current schema is carried over with its values:
  // "kept" was given to m1, and "none" came from the old default when m2 was inserted. is_system
  // is new and starts at 0.
  EXPECT_EQ(expect_ok(pool()->query_all<std::string, std::string, std::string, std::int64_t,
                                        std::optional<std::string>, std::int64_t>(
                "SELECT id, content, nonce, sequence, legacy_note, is_system FROM messages ORDER BY id")),
            (std::vector<std::tuple<std::string, std::string, std::string, std::int64_t,
                                    std::optional<std::string>, std::int64_t>>{
                {"m1", "hello", "", 1, "kept", 0}, {"m2", "again", "n", 2, "none", 0}}));
  // The record of each message's details is in place, with m1's attachment in it.
  EXPECT_EQ(expect_ok(pool()->query_all<std::string, std::int64_t>("SELECT id, details FROM messages ORDER BY id")),
            (std::vector<std::tuple<std::string, std::int64_t>>{{"m1", 1}, {"m2", 0}}));
  // The old columns keep their values, and encrypted, which the old table did not have, reads 0
  // for a file stored before it existed.
  EXPECT_EQ(expect_ok(pool()->query_one<std::string, std::int64_t, std::int64_t, std::int64_t>(
                "SELECT filename, size, width, encrypted FROM attachments WHERE id = 'a1'")),
            std::make_tuple(std::string("f.png"), std::int64_t{10}, std::int64_t{2}, std::int64_t{0}));
  // d1 is a direct conversation and has no row in channels. With the old reference still declared,
  // this insert would be refused, so it tests the removal by its effect and not only by the
  // catalogue.
  expect_ok(pool()->execute(
      "INSERT INTO messages (id, channel_id, author_id, content, nonce, sequence, created_at) "
      "VALUES ('m3', 'd1', 'u1', 'dm', '', 1, '2023-06-01T00:00:00+00:00')"));

  // One-time fixes of the columns added in this start.
  EXPECT_EQ(expect_ok(pool()->query_all<std::string, std::int64_t>(
                "SELECT server_id, position FROM memberships WHERE user_id = 'u1' ORDER BY position")),
            (std::vector<std::tuple<std::string, std::int64_t>>{{"s1", 0}, {"s3", 1}, {"s2", 2}}));
  // The new text column is derived from the old afk_enabled flag: s2 had 0 and becomes "never",
  // while s1 and s3 had 1 and get "5".
  EXPECT_EQ(expect_ok(pool()->query_all<std::string, std::string>(
                "SELECT id, afk_timeout FROM servers ORDER BY id")),
            (std::vector<std::tuple<std::string, std::string>>{{"s1", "5"}, {"s2", "never"}, {"s3", "5"}}));
  // An account that already had an address counts as verified, as u1 does; u2 has none and stays
  // at 0. The assistant is left out because it is created by the start and not upgraded.
  EXPECT_EQ(expect_ok(pool()->query_all<std::string, std::int64_t>(
                "SELECT id, email_verified FROM users WHERE id <> 'system-tovik' ORDER BY id")),
            (std::vector<std::tuple<std::string, std::int64_t>>{{"u1", 1}, {"u2", 0}}));

  // Default roles with the grants of the release that brought roles and invites.
  EXPECT_EQ(expect_ok(pool()->query_all<std::string, std::string, std::int64_t, std::int64_t>(
                "SELECT server_id, name, permissions, position FROM roles WHERE is_default = 1 "
                "ORDER BY server_id")),
            (std::vector<std::tuple<std::string, std::string, std::int64_t, std::int64_t>>{
                {"s1", "everyone", 385, 0}, {"s2", "everyone", 385, 0}, {"s3", "everyone", 385, 0}}));
  // The roles present here were all created by this start, so any one of them will do. Its id is
  // 32 upper-case hexadecimal digits, which is the text of 16 bytes.
  auto role_id = expect_ok(pool()->query_one<std::string>("SELECT id FROM roles LIMIT 1"));
  EXPECT_EQ(role_id.size(), 32u);
  EXPECT_EQ(role_id.find_first_not_of("0123456789ABCDEF"), std::string::npos);

  // The legacy invite code became an invite; the empty one did not.
  EXPECT_EQ(expect_ok(pool()->query_all<std::string, std::string, std::string, std::int64_t, std::string>(
                "SELECT server_id, code, creator_id, uses, created_at FROM invites")),
            (std::vector<std::tuple<std::string, std::string, std::string, std::int64_t, std::string>>{
                {"s1", "LEGACY1", "u1", 0, "2023-02-01T00:00:00+00:00"}}));

  // Every conversation key opens to the Base64 text of 32 random bytes, and they differ.
  const auto key = crypto::sealing_key(kSecret);
  // A set, so that two conversations with the same key would count once and show up in the size
  // check after the loop.
  std::set<std::string> opened;
  for (const auto& sealed : expect_ok(pool()->query_all<std::string>(
           "SELECT encryption_key FROM dm_channels WHERE encryption_key IS NOT NULL"))) {
    auto plain = crypto::unseal(key, sealed);
    ASSERT_TRUE(plain) << plain.error();
    const std::string text(plain->begin(), plain->end());
    // Base64 writes each group of 3 bytes as 4 characters. 32 bytes are 10 full groups and 2 bytes
    // over, so 11 groups or 44 characters, the last one padded with a single "=".
    EXPECT_EQ(text.size(), 44u);
    EXPECT_EQ(text.back(), '=');
    opened.insert(text);
  }
  // One for d1 and one for d2, which join the same two users in opposite order and both stay. A
  // conversation left without a key is skipped by the query and would make this 1.
  EXPECT_EQ(opened.size(), 2u);

  // Every server gets a voice AFK channel at 1000 ("never" is not "off"); the old "AFK" channel of
  // s3 is a text channel and is not adopted.
  EXPECT_EQ(expect_ok(pool()->query_all<std::string, std::string, std::int64_t>(
                "SELECT s.id, c.channel_type, c.position FROM servers s JOIN channels c "
                "ON c.id = s.afk_channel_id ORDER BY s.id")),
            (std::vector<std::tuple<std::string, std::string, std::int64_t>>{
                {"s1", "voice", 1000}, {"s2", "voice", 1000}, {"s3", "voice", 1000}}));
}

// One set of stored roles and the state the next start must leave. The name is free text that is
// printed when the case fails.
struct RoleCase {
  const char* name;
  // Placed as it stands inside a VALUES list, so it must be one or more complete row tuples
  // separated by commas.
  const char* roles_sql;  // rows (id, is_default, position, created_at) of server s1
  // Must be false for rows that the indexes would refuse, such as two default roles or two roles
  // at the same position; otherwise the insert fails before the repair is reached.
  bool with_indexes;      // the database already holds the role uniqueness indexes
  // Listed by id, the order in which the test reads the rows back, and not by position.
  std::vector<std::tuple<std::string, std::int64_t, std::int64_t>> expected;  // id, default, position
};

// Takes the database helpers from SchemaTest and adds the parameter, so each case runs on a
// database of its own.
class RoleRepairTest : public SchemaTest, public ::testing::WithParamInterface<RoleCase> {};

// The default role ends at 0 and the others at n down to 1, keeping their order. For stored
// positions a 3 and b 2 that means a 2 and b 1: with the unique index in place, a cannot simply be
// set to 2 while b still holds it. For equal positions the creation time decides, so x and y at 5
// with z at 2 become y 3, x 2, z 1.
TEST_P(RoleRepairTest, RolesEndWithOneDefaultAndPositionsNToOne) {
  const RoleCase& c = GetParam();
  init();
  if (!c.with_indexes) {
    expect_ok(pool()->execute_batch(
        "DROP INDEX idx_roles_one_default_per_server; DROP INDEX idx_roles_server_position;"));
  }
  // The server is added after the first start, so that start has not given it a default role; the
  // roles of the case are the only ones the repair sees.
  expect_ok(pool()->execute_batch(
      "INSERT INTO users (id, username, password_hash, display_name, created_at) "
      " VALUES ('u1', 'ann', 'h', 'Ann', '2024-01-01T00:00:00+00:00');"
      "INSERT INTO servers (id, name, owner_id, encryption_key, created_at) "
      " VALUES ('s1', 'S', 'u1', '', '2024-01-01T00:00:00+00:00');"));
  // SQLite names the columns of a bare VALUES list column1, column2 and so on. The first serves as
  // both id and name, which keeps the rows of the cases short.
  expect_ok(pool()->execute_batch(
      std::string("INSERT INTO roles (id, server_id, name, is_default, position, created_at) "
                  "SELECT column1, 's1', column1, column2, column3, column4 FROM (VALUES ") +
      c.roles_sql + ")"));
  // The start under test. It meets the roles as stored above, with or without the indexes.
  init();
  EXPECT_EQ(expect_ok(pool()->query_all<std::string, std::int64_t, std::int64_t>(
                "SELECT id, is_default, position FROM roles ORDER BY id")),
            c.expected)
      << c.name;
}

// The generator at the end names the tests case0, case1 and so on, because GoogleTest does not
// accept the spaces and punctuation of the case names in a test name. A case inserted in the
// middle renumbers those after it.
INSTANTIATE_TEST_SUITE_P(
    Cases, RoleRepairTest,
    ::testing::Values(
        RoleCase{"reorder then delete leaves 3, 2: renumbering must not collide",
                 "('d', 1, 0, '2024-01-01'), ('a', 0, 3, '2024-01-02'), ('b', 0, 2, '2024-01-03')",
                 true,
                 {{"a", 0, 2}, {"b", 0, 1}, {"d", 1, 0}}},
        RoleCase{"equal positions: the older role ends above",
                 "('d', 1, 0, '2024-01-01'), ('x', 0, 5, '2024-01-03'), ('y', 0, 5, '2024-01-02'),"
                 " ('z', 0, 2, '2024-01-01')",
                 false,
                 {{"d", 1, 0}, {"x", 0, 2}, {"y", 0, 3}, {"z", 0, 1}}},
        RoleCase{"two default roles: the older stays default, the other joins the numbering",
                 "('d1', 1, 0, '2024-01-01'), ('d2', 1, 0, '2024-01-02'), ('r', 0, 1, '2024-01-03')",
                 false,
                 {{"d1", 1, 0}, {"d2", 0, 1}, {"r", 0, 2}}},
        RoleCase{"positions already n..1 stay",
                 "('d', 1, 0, '2024-01-01'), ('a', 0, 1, '2024-01-02'), ('b', 0, 2, '2024-01-03')",
                 true,
                 {{"a", 0, 1}, {"b", 0, 2}, {"d", 1, 0}}}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

TEST_F(SchemaTest, MissingIndexAndAssistantAreReportedNotFatal) {
  init();
  // Sets up two failures. Without the index, m1 and m2 can both take sequence 1 in d1, so it
  // cannot be built again. And u1 takes the name 'tovik', which equals the assistant's 'Tovik'
  // once case is ignored, so that account cannot be inserted again. The messages can precede their
  // conversation because channel_id has no declared reference.
  expect_ok(pool()->execute_batch(
      "DROP INDEX idx_messages_channel_sequence_unique;"
      "DELETE FROM users WHERE id = 'system-tovik';"
      "INSERT INTO users (id, username, password_hash, display_name, created_at) "
      " VALUES ('u1', 'tovik', 'h', 'Impostor', '2024-01-01T00:00:00+00:00');"
      "INSERT INTO messages (id, channel_id, author_id, content, nonce, sequence, created_at) VALUES"
      " ('m1', 'd1', 'u1', 'a', '', 1, '2024-01-01T00:00:00+00:00'),"
      " ('m2', 'd1', 'u1', 'b', '', 1, '2024-01-01T00:00:00+00:00');"
      "INSERT INTO dm_channels (id, user1_id, user2_id, created_at, encryption_key) "
      " VALUES ('d1', 'u1', 'u1', '2024-01-01T00:00:00+00:00', 'sealed');"));

  ::testing::internal::CaptureStderr();
  // Captured on its own, without the output of the first start. init() also checks here that
  // init_db still reports success.
  init();
  const std::string errors = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(errors.find("WARNING: failed to create unique index "
                        "idx_messages_channel_sequence_unique: UNIQUE constraint failed"),
            std::string::npos)
      << errors;
  EXPECT_NE(errors.find("WARNING: failed to create the assistant account system-tovik"),
            std::string::npos)
      << errors;
  // One line for each of the two failures and nothing else, so a new warning during this start
  // would fail the test.
  EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 2) << errors;
  // The user who holds the name keeps it: the start neither renames that row nor puts the
  // assistant in its place.
  EXPECT_EQ(count("SELECT COUNT(*) FROM users WHERE id = 'system-tovik'"), 0);
  // The duplicates are kept as well. Messages are not deleted to make the unique index fit.
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 2);
  // The text does not have the form of a plain key, so the start leaves it alone instead of
  // sealing or replacing it.
  EXPECT_EQ(expect_ok(pool()->query_one<std::string>("SELECT encryption_key FROM dm_channels")),
            "sealed");
}

// A key kept plain by an older version is sealed at the next start and opens to the same text;
// sealed keys are left as they are.
TEST_F(SchemaTest, PlainConversationKeysAreSealedAtStart) {
  init();
  // Derived from the same secret that init() passes on, so the test can seal a key beforehand and
  // open one that the start has sealed.
  const auto key = crypto::sealing_key(kSecret);
  const std::string plain = conversation_keys::make();
  const std::string sealed = conversation_keys::seal(key, conversation_keys::make());
  expect_ok(pool()->execute_batch(
      "INSERT INTO users (id, username, password_hash, display_name, created_at) VALUES"
      " ('u1', 'ann', 'h', 'Ann', '2024-01-01T00:00:00+00:00'),"
      " ('u2', 'ben', 'h', 'Ben', '2024-01-01T00:00:00+00:00');"));
  // Both rows join the same two users, which the table allows, so one start meets a plain and a
  // sealed key side by side.
  expect_ok(pool()->execute("INSERT INTO dm_channels (id, user1_id, user2_id, created_at, encryption_key) VALUES "
                            "('plain', 'u1', 'u2', '2024-01-01T00:00:00+00:00', ?), "
                            "('sealed', 'u1', 'u2', '2024-01-01T00:00:00+00:00', ?)",
                            plain, sealed));
  init();
  const auto stored_plain =
      expect_ok(pool()->query_one<std::string>("SELECT encryption_key FROM dm_channels WHERE id = 'plain'"));
  // Longer than the 44 characters of a plain key, so the stored text has been replaced. The next
  // two checks show that it no longer looks plain and that it still opens to the old key.
  EXPECT_EQ(stored_plain.size(), 96u);
  EXPECT_FALSE(conversation_keys::is_plain(stored_plain));
  EXPECT_EQ(conversation_keys::open(key, stored_plain).value_or(""), plain);
  // Compared as text: had the start sealed it a second time, it would be a different and longer
  // string.
  EXPECT_EQ(expect_ok(pool()->query_one<std::string>("SELECT encryption_key FROM dm_channels WHERE id = 'sealed'")),
            sealed);
}

TEST_F(SchemaTest, OrphansGoAndAfkChannelsAreRepaired) {
  // Creates the current schema first; the fixture then damages it through its own pool while the
  // shared one stays open on the same file.
  init();
  // A file of a version from before the indexes of the referencing columns, written with foreign
  // keys off.
  write_fixture(
      "DROP INDEX idx_messages_reply_to;"
      "INSERT INTO users (id, username, password_hash, display_name, created_at) "
      " VALUES ('u1', 'ann', 'h', 'Ann', '2024-01-01T00:00:00+00:00');"
      "INSERT INTO servers (id, name, owner_id, encryption_key, created_at, afk_timeout) VALUES"
      " ('s1', 'Adopts', 'u1', '', '2024-01-01T00:00:00+00:00', '5'),"
      " ('s2', 'Off', 'u1', '', '2024-01-01T00:00:00+00:00', 'off');"
      "INSERT INTO channels (id, server_id, name, channel_type, position, created_at) VALUES"
      " ('c-afk', 's1', 'AFK', 'voice', 3, '2024-01-01T00:00:00+00:00'),"
      " ('c-ok', 's1', 'general', 'text', 0, '2024-01-01T00:00:00+00:00'),"
      " ('c-gone', 's-gone', 'x', 'text', 0, '2024-01-01T00:00:00+00:00');"
      "UPDATE channels SET category_id = 'cat-gone' WHERE id = 'c-ok';"
      "INSERT INTO messages (id, channel_id, author_id, content, nonce, sequence, created_at) VALUES"
      " ('m-ok', 'c-ok', 'u1', 'a', '', 1, '2024-01-01T00:00:00+00:00'),"
      " ('m-orphan', 'c-gone', 'u1', 'b', '', 1, '2024-01-01T00:00:00+00:00');"
      "INSERT INTO reactions (id, message_id, channel_id, user_id, emoji, created_at) VALUES"
      " ('x-ok', 'm-ok', 'c-ok', 'u1', ':)', '2024-01-01'),"
      " ('x-orphan', 'm-orphan', 'c-gone', 'u1', ':)', '2024-01-01');"
      "INSERT INTO voice_states (user_id, channel_id, server_id, joined_at) "
      " VALUES ('u1', 'c-afk', 's-gone', '2024-01-01');");
  // This start has a chain to follow: server s-gone does not exist, so channel c-gone goes, then
  // its message m-orphan, then the reaction x-orphan on that message. Removing only the first
  // level would leave new orphans behind.
  init();
  // c-afk is a voice channel named AFK, so s1 adopts it and moves it from position 3 to 1000
  // instead of getting a second one. c-ok is a sound channel row with a dead category: it stays,
  // and only the reference is cleared.
  EXPECT_EQ(expect_ok(pool()->query_all<std::string, std::optional<std::string>, std::int64_t>(
                "SELECT id, category_id, position FROM channels ORDER BY id")),
            (std::vector<std::tuple<std::string, std::optional<std::string>, std::int64_t>>{
                {"c-afk", std::nullopt, 1000}, {"c-ok", std::nullopt, 0}}));
  // s2 has the timeout "off" and gets no AFK channel, unlike a server set to "never", which does
  // get one in OldDatabaseComesUpToDateWithItsRows.
  EXPECT_EQ(expect_ok(pool()->query_all<std::string, std::optional<std::string>>(
                "SELECT id, afk_channel_id FROM servers ORDER BY id")),
            (std::vector<std::tuple<std::string, std::optional<std::string>>>{
                {"s1", "c-afk"}, {"s2", std::nullopt}}));
  EXPECT_EQ(expect_ok(pool()->query_all<std::string>("SELECT id FROM messages")),
            std::vector<std::string>{"m-ok"});
  EXPECT_EQ(expect_ok(pool()->query_all<std::string>("SELECT id FROM reactions")),
            std::vector<std::string>{"x-ok"});
  // The voice state names an existing channel but a missing server. One dead reference is enough
  // for the row to go.
  EXPECT_EQ(count("SELECT COUNT(*) FROM voice_states"), 0);
  // The index dropped by the fixture is back after the same start that removed the orphans.
  EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_messages_reply_to'"), 1);

  // Messages name their channel without a declared reference, so even with foreign keys on one can
  // outlive its channel; it goes at the next start, whichever channel ids come before and after it.
  expect_ok(pool()->execute_batch(
      "INSERT INTO dm_channels (id, user1_id, user2_id, created_at) VALUES ('d1', 'u1', 'u1', '2024-01-01');"
      "INSERT INTO messages (id, channel_id, author_id, content, nonce, sequence, created_at) VALUES"
      " ('m-dm', 'd1', 'u1', 'a', '', 1, '2024-01-01T00:00:00+00:00'),"
      " ('m-late', 'c-late-gone', 'u1', 'b', '', 1, '2024-01-01T00:00:00+00:00'),"
      " ('m-late-2', 'c-late-gone', 'u1', 'c', '', 2, '2024-01-01T00:00:00+00:00'),"
      " ('m-first', 'a-gone', 'u1', 'd', '', 1, '2024-01-01T00:00:00+00:00');"));
  // The missing ids lie on both sides of existing ones: a-gone sorts before every channel, and
  // c-late-gone falls between c-afk and c-ok and has two messages. m-dm stays because its channel
  // is found in dm_channels, so both tables count as places where a channel can exist.
  init();
  EXPECT_EQ(expect_ok(pool()->query_all<std::string>("SELECT id FROM messages ORDER BY id")),
            (std::vector<std::string>{"m-dm", "m-ok"}));
}

// Messages whose details record (messages.details) differs from what the detail tables hold.
constexpr std::string_view kWrongDetailRecords =
    "SELECT COUNT(*) FROM messages m WHERE m.details <> "
    "(EXISTS (SELECT 1 FROM attachments a WHERE a.message_id = m.id)) "
    "| (EXISTS (SELECT 1 FROM reactions r WHERE r.message_id = m.id)) * 2 "
    "| (EXISTS (SELECT 1 FROM pinned_messages p WHERE p.message_id = m.id)) * 4 "
    "| (EXISTS (SELECT 1 FROM polls o WHERE o.message_id = m.id)) * 8";

// Gives two messages without details in one channel, as the starting point for the detail tests.
// The second user is there so that one message can hold reactions of two people. Needs the schema
// to be in place.
constexpr std::string_view kTwoMessages =
    "INSERT INTO users (id, username, password_hash, display_name, created_at) VALUES"
    " ('u1', 'ann', 'h', 'Ann', '2024-01-01'), ('u2', 'ben', 'h', 'Ben', '2024-01-01');"
    "INSERT INTO servers (id, name, owner_id, encryption_key, created_at) VALUES ('s1', 'S', 'u1', '', '2024-01-01');"
    "INSERT INTO channels (id, server_id, name, created_at) VALUES ('c1', 's1', 'c', '2024-01-01');"
    "INSERT INTO messages (id, channel_id, author_id, content, nonce, sequence, created_at) VALUES"
    " ('m1', 'c1', 'u1', 'a', '', 1, '2024-01-01'), ('m2', 'c1', 'u1', 'b', '', 2, '2024-01-01');";

// Every way rows of the detail tables come and go (inserts, deletes of one row or of many, a row
// moved to another message, the cascade of a message's deletion) keeps the bits of both messages
// right; -1 is a message that is gone.
TEST_F(SchemaTest, MessageDetailsFollowEveryChangeOfTheirTables) {
  // Also creates the triggers that keep messages.details up to date; the steps below never write
  // that column themselves.
  init();
  expect_ok(pool()->execute_batch(kTwoMessages));
  struct Step {
    const char* what;
    const char* sql;
    // The value of messages.details expected after the step, for m1 here and m2 below. It is a sum
    // of bits: 1 for attachments, 2 for reactions, 4 for pins and 8 for a poll.
    std::int64_t m1;
    std::int64_t m2;
  };
  // The steps build on each other, so their order matters. After "a poll", m1 has reactions and
  // pins, 2 + 4 = 6, and m2 has the moved attachment and the poll, 1 + 8 = 9. Several steps remove
  // one of two rows of a kind: the bit may be cleared only when the last one goes, so the value
  // stays the same there.
  const std::vector<Step> steps = {
      {"two attachments", "INSERT INTO attachments (id, message_id, channel_id, uploader_id, filename, content_type, "
                          "size, created_at) VALUES ('a1', 'm1', 'c1', 'u1', 'f', 't', 1, '2024-01-01'), "
                          "('a2', 'm1', 'c1', 'u1', 'g', 't', 1, '2024-01-01')", 1, 0},
      {"one of them deleted", "DELETE FROM attachments WHERE id = 'a1'", 1, 0},
      {"the other moved", "UPDATE attachments SET message_id = 'm2' WHERE id = 'a2'", 0, 1},
      {"reactions of two users", "INSERT INTO reactions (id, message_id, channel_id, user_id, emoji, created_at) "
                                 "VALUES ('r1', 'm1', 'c1', 'u1', 'x', '2024-01-01'), "
                                 "('r2', 'm1', 'c1', 'u2', 'x', '2024-01-01')", 2, 1},
      {"one user's reactions removed", "DELETE FROM reactions WHERE user_id = 'u1'", 2, 1},
      {"pins in two channels", "INSERT INTO pinned_messages (channel_id, message_id, pinned_by, pinned_at) VALUES "
                               "('c1', 'm1', 'u1', '2024-01-01'), ('c9', 'm1', 'u1', '2024-01-01')", 6, 1},
      {"a repeated pin", "INSERT OR IGNORE INTO pinned_messages (channel_id, message_id, pinned_by, pinned_at) "
                         "VALUES ('c1', 'm1', 'u2', '2024-01-02')", 6, 1},
      {"one pin removed", "DELETE FROM pinned_messages WHERE channel_id = 'c1'", 6, 1},
      {"a poll", "INSERT INTO polls (message_id, channel_id, question, options, created_at) "
                 "VALUES ('m2', 'c1', 'Q', '[]', '2024-01-01')", 6, 9},
      {"the last reaction removed", "DELETE FROM reactions WHERE message_id = 'm1'", 4, 9},
      {"the last pin removed", "DELETE FROM pinned_messages", 0, 9},
      {"a message with details deleted", "DELETE FROM messages WHERE id = 'm2'", 0, -1},
  };
  for (const Step& step : steps) {
    expect_ok(pool()->execute_batch(step.sql), step.what);
    // The inner SELECT gives NULL when the message does not exist, which COALESCE turns into -1.
    // Both messages are read after each step, so a change that touches the wrong one is seen at
    // once.
    EXPECT_EQ(count("SELECT COALESCE((SELECT details FROM messages WHERE id = 'm1'), -1)"), step.m1) << step.what;
    EXPECT_EQ(count("SELECT COALESCE((SELECT details FROM messages WHERE id = 'm2'), -1)"), step.m2) << step.what;
  }
  // Shows that the deletion of m2 really took its attachment and poll along, and that the -1 above
  // does not hide rows left without a message.
  EXPECT_EQ(count("SELECT COUNT(*) FROM attachments") + count("SELECT COUNT(*) FROM polls"), 0);
}

// A database from before the record gets it at the next start, taken from what the tables hold; one
// that lost a trigger (so bits may be wrong anywhere) has it taken anew.
TEST_F(SchemaTest, MessageDetailsAreRecordedAtTheStartThatFindsThemMissing) {
  init();
  const auto triggers = names_of("trigger");
  EXPECT_EQ(triggers.size(), 12u);
  // The expected record follows from these rows: m1 has a reaction, so 2, and m2 has a poll and a
  // pin, so 8 + 4 = 12.
  expect_ok(pool()->execute_batch(std::string(kTwoMessages) +
      "INSERT INTO reactions (id, message_id, channel_id, user_id, emoji, created_at) "
      " VALUES ('r1', 'm1', 'c1', 'u1', 'x', '2024-01-01');"
      "INSERT INTO polls (message_id, channel_id, question, options, created_at) "
      " VALUES ('m2', 'c1', 'Q', '[]', '2024-01-01');"
      "INSERT INTO pinned_messages (channel_id, message_id, pinned_by, pinned_at) "
      " VALUES ('c1', 'm2', 'u1', '2024-01-01');"));
  std::string before_record;
  // The triggers go first, because SQLite refuses to drop a column that a trigger still uses. The
  // names come from the catalogue, so a trigger added later is covered too.
  for (const auto& trigger : triggers) before_record += "DROP TRIGGER " + trigger + ";";
  expect_ok(pool()->execute_batch(before_record + "ALTER TABLE messages DROP COLUMN details;"));

  init();
  // The same set as after the first start, so none is missing and none was created under a second
  // name.
  EXPECT_EQ(names_of("trigger"), triggers);
  EXPECT_EQ(expect_ok(pool()->query_all<std::string, std::int64_t>("SELECT id, details FROM messages ORDER BY id")),
            (std::vector<std::tuple<std::string, std::int64_t>>{{"m1", 2}, {"m2", 12}}));

  // Makes the record wrong in two ways. Without this trigger the deletion leaves m1 at 2 although
  // its reaction is gone, and m2 is set to 15 although it has only a poll and a pin. The missing
  // trigger is the only sign the next start gets that the bits cannot be relied on.
  expect_ok(pool()->execute_batch("DROP TRIGGER reactions_details_removed; DELETE FROM reactions;"
                                  "UPDATE messages SET details = 15 WHERE id = 'm2';"));
  init();
  EXPECT_EQ(names_of("trigger"), triggers);
  // Recomputes the bits of every message from the four detail tables and counts the differences,
  // so m2 is covered as well, back at 12.
  EXPECT_EQ(count(kWrongDetailRecords), 0);
  // The stale bit of m1 is cleared: a new record also has to reset values to 0, not just add bits.
  EXPECT_EQ(count("SELECT details FROM messages WHERE id = 'm1'"), 0);
}

TEST_F(SchemaTest, DataUrlImagesMoveToObjectStorage) {
  init();
  // One row for each outcome: u1 is moved, u2 is refused, u3 already has an address and is not
  // offered to the uploader, and u4 fails to upload. The capitals in u2's "DATA:" check that the
  // scheme is recognised whatever its case.
  expect_ok(pool()->execute_batch(
      "INSERT INTO users (id, username, password_hash, display_name, created_at, avatar) VALUES"
      " ('u1', 'ann', 'h', 'Ann', '2024-01-01', 'data:image/png;base64,AAAA'),"
      " ('u2', 'bob', 'h', 'Bob', '2024-01-01', 'DATA:image/svg+xml;base64,PHN2Zz4='),"
      " ('u3', 'cy', 'h', 'Cy', '2024-01-01', 'https://cdn.example/avatars/u3.jpg'),"
      " ('u4', 'di', 'h', 'Di', '2024-01-01', 'data:image/png;base64,AAAB');"
      "INSERT INTO servers (id, name, owner_id, encryption_key, created_at, icon) VALUES"
      " ('s1', 'S', 'u1', '', '2024-01-01', 'data:image/gif;base64,R0lG');"));
  // Records the keys in the order of the calls, including those whose image was not moved; the
  // checks below rely on that order.
  std::vector<std::string> keys;
  // Takes the place of the real uploader and chooses the outcome from the text of the data URL.
  // The flag in ImageNotMoved separates the two kinds of failure: true for an image that will
  // never be accepted, whose column is cleared, and false for a failed attempt, whose data URL is
  // kept.
  const schema::ImageUploader upload = [&](const std::string& key, const std::string& data_url)
      -> std::expected<std::string, schema::ImageNotMoved> {
    keys.push_back(key);
    if (data_url.find("svg") != std::string::npos) return std::unexpected(schema::ImageNotMoved{true, "Unsupported image type"});
    if (data_url.find("AAAB") != std::string::npos) return std::unexpected(schema::ImageNotMoved{false, "S3 upload failed"});
    return "https://cdn.example/" + key;
  };
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  init(upload);
  const std::string err = ::testing::internal::GetCapturedStderr();
  const std::string out = ::testing::internal::GetCapturedStdout();
  // The number covers the rows given to the uploader, here u1, u2 and u4, and not just the one
  // whose address changed.
  EXPECT_EQ(out, "Migrated 3 user avatar(s) to S3\nMigrated 1 server icon(s) to S3\n");
  // Only the cleared image is reported here, since that is the one whose data is gone; u4 adds no
  // line.
  EXPECT_EQ(err, "Cleared the inline avatar of users row u2: Unsupported image type\n");
  // Each under a fresh name of its owner, as an upload would be: the address is served as immutable.
  const std::vector<std::pair<std::string, std::string>> owners{
      {"avatars/", "u1"}, {"avatars/", "u2"}, {"avatars/", "u4"}, {"icons/", "s1"}};
  // An ASSERT, because the loop below uses the index of one list in the other. It also shows that
  // u3 was never offered, and that users come before servers.
  ASSERT_EQ(keys.size(), owners.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const auto& [folder, owner] = owners[i];
    // For u1 the folder takes 8 characters and the id 2, so the stamp is cut out from position 10,
    // with its underscore, up to the last 4 characters, the length of an ending like ".png". The
    // prefix is tested first, and the && then keeps substr from starting beyond the end of a
    // shorter key.
    EXPECT_TRUE(keys[i].starts_with(folder + owner + "_") && is_image_stamp(keys[i].substr(
        folder.size() + owner.size(), keys[i].size() - folder.size() - owner.size() - 4)))
        << keys[i];
  }
  // An image that fails the upload checks goes; one whose upload failed waits for the next start.
  EXPECT_EQ(expect_ok(pool()->query_all<std::string, std::string>(
                "SELECT id, avatar FROM users WHERE avatar IS NOT NULL ORDER BY id")),
            (std::vector<std::tuple<std::string, std::string>>{
                {"u1", "https://cdn.example/" + keys[0]},
                {"u3", "https://cdn.example/avatars/u3.jpg"},
                {"u4", "data:image/png;base64,AAAB"}}));
  // Keys 0 to 2 belong to the avatars, so the icon has the fourth.
  EXPECT_EQ(expect_ok(pool()->query_one<std::string>("SELECT icon FROM servers")),
            "https://cdn.example/" + keys[3]);
}

}  // namespace
}  // namespace tovik::db
