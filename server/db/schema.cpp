/*
 * Brings a SQLite database, empty or from an older start, to the layout the server expects and
 * repairs stored data along the way. init_db builds one Context and passes it through kSteps in
 * array order; the error of a fatal step ends the run, that of an ignored step is dropped. No
 * version number is stored: the steps run at each start and test the database itself, by IF NOT
 * EXISTS, a duplicate-column error or a WHERE that finds nothing the second time. Context
 * remembers which tables and columns this run added, so that later steps can do one-time data
 * fixes. The order of the array matters, because steps rely on tables, columns and cleaned rows
 * left by earlier ones.
 */
#include "server/db/schema.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/core.h>

#include "server/base/conversation_keys.hpp"
#include "server/base/crypto.hpp"
#include "server/base/log.hpp"
#include "server/base/storage.hpp"
#include "server/db/rows.hpp"
#include "shared/ids.hpp"
#include "shared/time.hpp"

namespace tovik::db::schema {

// Lives for one init_db call and starts with both sets empty. On a later start the existing tables
// and columns are therefore absent from the sets, and the steps guarded by just_added or
// just_created do nothing. The pool and the uploader are held by reference and must outlive the
// run.
struct Context {
  Pool& pool;
  // May be empty. move_images_to_storage then returns at once and inline images stay in their rows
  // until a start that has an uploader.
  const ImageUploader& upload_image;
  crypto::SealingKey sealing_key;
  Timestamp now;                         // the time of this run, for the rows a repair creates
  std::set<std::string> added_columns;   // "table.column" added by this run
  std::set<std::string> created_tables;  // tables that did not exist before this run
};

namespace {

// ---- table definitions: creation columns only; later columns come from add_column steps ----

struct Table {
  // Pasted into the CREATE TABLE text without quoting, so it has to be a plain identifier written
  // in this code. table_exists also compares it with the stored name.
  std::string_view name;
  // An edit here reaches new databases alone, because CREATE TABLE IF NOT EXISTS leaves an
  // existing table as it is; older files need an add_columns entry as well. Some columns, such as
  // memberships.position, stand in both places: on a new file the ALTER then reports a duplicate,
  // just_added stays false and the matching data fix is skipped.
  std::string_view body;
};

constexpr Table kUsers{"users",
                       "id TEXT PRIMARY KEY, username TEXT NOT NULL UNIQUE, "
                       "password_hash TEXT NOT NULL, display_name TEXT NOT NULL, "
                       "created_at TEXT NOT NULL"};
// invite_code is still read at each start: copy_legacy_invite_codes turns it into a row of
// invites. The AFK, patch notes and events columns are added by later steps.
constexpr Table kServers{"servers",
                         "id TEXT PRIMARY KEY, name TEXT NOT NULL, "
                         "owner_id TEXT NOT NULL REFERENCES users(id), icon TEXT, "
                         "invite_code TEXT UNIQUE, encryption_key TEXT NOT NULL, "
                         "created_at TEXT NOT NULL"};
// Refers to categories, which the same step creates two tables later. SQLite accepts this, since
// it looks up the parent table when rows are written and not when the child table is created.
constexpr Table kChannels{"channels",
                          "id TEXT PRIMARY KEY, "
                          "server_id TEXT NOT NULL REFERENCES servers(id) ON DELETE CASCADE, "
                          "name TEXT NOT NULL, topic TEXT, "
                          "category_id TEXT REFERENCES categories(id) ON DELETE SET NULL, "
                          "created_at TEXT NOT NULL"};
constexpr Table kCategories{"categories",
                            "id TEXT PRIMARY KEY, "
                            "server_id TEXT NOT NULL REFERENCES servers(id) ON DELETE CASCADE, "
                            "name TEXT NOT NULL, position INTEGER NOT NULL DEFAULT 0, "
                            "created_at TEXT NOT NULL"};
// channel_id holds the id of a channel or of a dm_channels row, so it can't declare a reference to
// either. If a reference to channels were put back here, channel_reference_count would find it and
// the next start would rebuild the table. What a reference would have cleaned up is left to the
// messages entry of kOrphanRepairs.
constexpr Table kMessages{"messages",
                          "id TEXT PRIMARY KEY, channel_id TEXT NOT NULL, "
                          "author_id TEXT NOT NULL REFERENCES users(id), content TEXT NOT NULL, "
                          "nonce TEXT NOT NULL, sequence INTEGER NOT NULL, "
                          "created_at TEXT NOT NULL"};
constexpr Table kMemberships{"memberships",
                             "user_id TEXT NOT NULL REFERENCES users(id), "
                             "server_id TEXT NOT NULL REFERENCES servers(id) ON DELETE CASCADE, "
                             "position INTEGER NOT NULL DEFAULT 0, joined_at TEXT NOT NULL, "
                             "PRIMARY KEY (user_id, server_id)"};
constexpr Table kAttachments{"attachments",
                             "id TEXT PRIMARY KEY, "
                             "message_id TEXT NOT NULL REFERENCES messages(id) ON DELETE CASCADE, "
                             "channel_id TEXT NOT NULL, "
                             "uploader_id TEXT NOT NULL REFERENCES users(id), "
                             "filename TEXT NOT NULL, content_type TEXT NOT NULL, "
                             "size INTEGER NOT NULL, width INTEGER, height INTEGER, "
                             "created_at TEXT NOT NULL"};
constexpr Table kDmChannels{"dm_channels",
                            "id TEXT PRIMARY KEY, user1_id TEXT NOT NULL REFERENCES users(id), "
                            "user2_id TEXT NOT NULL REFERENCES users(id), "
                            "created_at TEXT NOT NULL"};
constexpr Table kFriendships{"friendships",
                             "user_id TEXT NOT NULL REFERENCES users(id), "
                             "friend_id TEXT NOT NULL REFERENCES users(id), "
                             "status TEXT NOT NULL DEFAULT 'pending', created_at TEXT NOT NULL, "
                             "PRIMARY KEY (user_id, friend_id)"};
constexpr Table kReactions{"reactions",
                           "id TEXT PRIMARY KEY, "
                           "message_id TEXT NOT NULL REFERENCES messages(id) ON DELETE CASCADE, "
                           "channel_id TEXT NOT NULL, user_id TEXT NOT NULL REFERENCES users(id), "
                           "emoji TEXT NOT NULL, created_at TEXT NOT NULL, "
                           "UNIQUE(message_id, user_id, emoji)"};
// The message id is the primary key, so a message carries at most one poll. Votes point to the
// message too, not to a separate poll id.
constexpr Table kPolls{"polls",
                       "message_id TEXT PRIMARY KEY REFERENCES messages(id) ON DELETE CASCADE, "
                       "channel_id TEXT NOT NULL, question TEXT NOT NULL, options TEXT NOT NULL, "
                       "allow_multiple INTEGER NOT NULL DEFAULT 0, closes_at TEXT, "
                       "created_at TEXT NOT NULL"};
// The UNIQUE set includes option_id, so the table accepts votes of one user for several options of
// the same poll and refuses just the same option twice. Whether several are allowed depends on
// polls.allow_multiple, which no constraint here looks at.
constexpr Table kPollVotes{"poll_votes",
                           "id TEXT PRIMARY KEY, "
                           "message_id TEXT NOT NULL REFERENCES messages(id) ON DELETE CASCADE, "
                           "option_id TEXT NOT NULL, user_id TEXT NOT NULL REFERENCES users(id), "
                           "created_at TEXT NOT NULL, UNIQUE(message_id, option_id, user_id)"};
constexpr Table kServerFolders{"server_folders",
                               "id TEXT PRIMARY KEY, user_id TEXT NOT NULL REFERENCES users(id), "
                               "name TEXT, position INTEGER NOT NULL DEFAULT 0, "
                               "created_at TEXT NOT NULL"};
constexpr Table kEmailVerificationCodes{"email_verification_codes",
                                        "id TEXT PRIMARY KEY, "
                                        "user_id TEXT NOT NULL REFERENCES users(id), "
                                        "code TEXT NOT NULL, expires_at INTEGER NOT NULL, "
                                        "used INTEGER NOT NULL DEFAULT 0"};
constexpr Table kOauthAccounts{"oauth_accounts",
                               "provider TEXT NOT NULL, provider_id TEXT NOT NULL, "
                               "user_id TEXT NOT NULL REFERENCES users(id), "
                               "PRIMARY KEY (provider, provider_id)"};
constexpr Table kPasswordResetCodes{"password_reset_codes",
                                    "id TEXT PRIMARY KEY, "
                                    "user_id TEXT NOT NULL REFERENCES users(id), "
                                    "code TEXT NOT NULL, expires_at INTEGER NOT NULL, "
                                    "used INTEGER NOT NULL DEFAULT 0"};
constexpr Table kRoles{"roles",
                       "id TEXT PRIMARY KEY, "
                       "server_id TEXT NOT NULL REFERENCES servers(id) ON DELETE CASCADE, "
                       "name TEXT NOT NULL, color TEXT, permissions INTEGER NOT NULL DEFAULT 0, "
                       "position INTEGER NOT NULL DEFAULT 0, is_default INTEGER NOT NULL DEFAULT 0, "
                       "hoist INTEGER NOT NULL DEFAULT 0, created_at TEXT NOT NULL"};
// The pair (user_id, server_id) refers to the primary key of memberships, so the end of a
// membership also removes the roles held through it. Deleting a role removes its assignments
// through the other reference.
constexpr Table kMemberRoles{"member_roles",
                             "user_id TEXT NOT NULL, server_id TEXT NOT NULL, "
                             "role_id TEXT NOT NULL REFERENCES roles(id) ON DELETE CASCADE, "
                             "PRIMARY KEY (user_id, server_id, role_id), "
                             "FOREIGN KEY (user_id, server_id) REFERENCES "
                             "memberships(user_id, server_id) ON DELETE CASCADE"};
constexpr Table kChannelOverrides{"channel_overrides",
                                  "channel_id TEXT NOT NULL REFERENCES channels(id) ON DELETE CASCADE, "
                                  "role_id TEXT NOT NULL REFERENCES roles(id) ON DELETE CASCADE, "
                                  "allow INTEGER NOT NULL DEFAULT 0, deny INTEGER NOT NULL DEFAULT 0, "
                                  "PRIMARY KEY (channel_id, role_id)"};
constexpr Table kPinnedMessages{"pinned_messages",
                                "channel_id TEXT NOT NULL, "
                                "message_id TEXT NOT NULL REFERENCES messages(id) ON DELETE CASCADE, "
                                "pinned_by TEXT NOT NULL REFERENCES users(id), "
                                "pinned_at TEXT NOT NULL, PRIMARY KEY (channel_id, message_id)"};
// user_id alone is the key, so a user is in at most one voice channel across all servers, and
// joining another has to replace the row. server_id has no declared reference, which is why the
// voice entry of kOrphanRepairs runs at each start.
constexpr Table kVoiceStates{"voice_states",
                             "user_id TEXT NOT NULL REFERENCES users(id), "
                             "channel_id TEXT NOT NULL REFERENCES channels(id) ON DELETE CASCADE, "
                             "server_id TEXT NOT NULL, self_mute INTEGER NOT NULL DEFAULT 0, "
                             "self_deaf INTEGER NOT NULL DEFAULT 0, joined_at TEXT NOT NULL, "
                             "PRIMARY KEY (user_id)"};
constexpr Table kStreamStates{"stream_states",
                              "user_id TEXT NOT NULL REFERENCES users(id), "
                              "server_id TEXT NOT NULL, "
                              "channel_id TEXT NOT NULL REFERENCES channels(id) ON DELETE CASCADE, "
                              "started_at TEXT NOT NULL, source_title TEXT, source_app TEXT, "
                              "share_mode TEXT, PRIMARY KEY (user_id)"};
constexpr Table kInvites{"invites",
                         "id TEXT PRIMARY KEY, "
                         "server_id TEXT NOT NULL REFERENCES servers(id) ON DELETE CASCADE, "
                         "code TEXT NOT NULL UNIQUE, creator_id TEXT NOT NULL REFERENCES users(id), "
                         "max_uses INTEGER, uses INTEGER NOT NULL DEFAULT 0, expires_at TEXT, "
                         "created_at TEXT NOT NULL"};
constexpr Table kStreamSessions{"stream_sessions",
                                "id TEXT PRIMARY KEY, user_id TEXT NOT NULL REFERENCES users(id), "
                                "role TEXT NOT NULL, created_at TEXT NOT NULL, "
                                "payload TEXT NOT NULL"};
constexpr Table kReports{"reports",
                         "id TEXT PRIMARY KEY, user_id TEXT NOT NULL REFERENCES users(id), "
                         "kind TEXT NOT NULL, body TEXT NOT NULL, app_version TEXT, platform TEXT, "
                         "context TEXT, log_tail TEXT, created_at TEXT NOT NULL"};
constexpr Table kUserSettings{"user_settings",
                              "user_id TEXT PRIMARY KEY REFERENCES users(id), "
                              "share_diagnostics INTEGER NOT NULL DEFAULT 0, "
                              "badges_enabled INTEGER NOT NULL DEFAULT 0, "
                              "updated_at TEXT NOT NULL"};
constexpr Table kReadMarkers{"read_markers",
                             "user_id TEXT NOT NULL REFERENCES users(id), channel_id TEXT NOT NULL, "
                             "last_read_sequence INTEGER NOT NULL DEFAULT 0, "
                             "updated_at TEXT NOT NULL, PRIMARY KEY (user_id, channel_id)"};
constexpr Table kSoundboardSounds{"soundboard_sounds",
                                  "id TEXT PRIMARY KEY, "
                                  "server_id TEXT NOT NULL REFERENCES servers(id) ON DELETE CASCADE, "
                                  "name TEXT NOT NULL, emoji TEXT NOT NULL, "
                                  "content_type TEXT NOT NULL, "
                                  "duration_ms INTEGER NOT NULL DEFAULT 0, created_by TEXT NOT NULL, "
                                  "created_at TEXT NOT NULL"};
constexpr Table kUserBadges{"user_badges",
                            "user_id TEXT NOT NULL REFERENCES users(id), badge_id TEXT NOT NULL, "
                            "tier INTEGER NOT NULL DEFAULT 1, granted_at TEXT NOT NULL, "
                            "PRIMARY KEY (user_id, badge_id)"};
// channel_id may be NULL, for an event without a channel. Where it is set, deleting the channel
// deletes the event and, through event_rsvps, the answers to it.
constexpr Table kScheduledEvents{"scheduled_events",
                                 "id TEXT PRIMARY KEY, "
                                 "server_id TEXT NOT NULL REFERENCES servers(id) ON DELETE CASCADE, "
                                 "creator_id TEXT NOT NULL REFERENCES users(id), "
                                 "name TEXT NOT NULL, description TEXT, "
                                 "location_type TEXT NOT NULL, "
                                 "channel_id TEXT REFERENCES channels(id) ON DELETE CASCADE, "
                                 "location TEXT, starts_at TEXT NOT NULL, ends_at TEXT, "
                                 "status TEXT NOT NULL DEFAULT 'scheduled', cover_image TEXT, "
                                 "reminded INTEGER NOT NULL DEFAULT 0, created_at TEXT NOT NULL"};
constexpr Table kEventRsvps{"event_rsvps",
                            "event_id TEXT NOT NULL REFERENCES scheduled_events(id) ON DELETE CASCADE, "
                            "user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE, "
                            "created_at TEXT NOT NULL, PRIMARY KEY (event_id, user_id)"};
constexpr Table kUserRecoveryCodes{"user_recovery_codes",
                                   "id TEXT PRIMARY KEY, "
                                   "user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE, "
                                   "code_hash TEXT NOT NULL, used INTEGER NOT NULL DEFAULT 0, "
                                   "created_at TEXT NOT NULL"};
// The object keys this deployment wrote to its bucket (db::WrittenObjects), `written_at` in Unix
// milliseconds of the last write.
constexpr Table kWrittenObjects{"written_objects", "key TEXT PRIMARY KEY, written_at INTEGER NOT NULL"};
constexpr Table kPendingLogins{"pending_logins",
                               "ticket TEXT PRIMARY KEY, "
                               "user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE, "
                               "expires_at TEXT NOT NULL"};

// One ALTER TABLE ADD COLUMN. SQLite limits what the declaration may say: NOT NULL needs a default
// other than NULL, UNIQUE and PRIMARY KEY are refused, and with foreign keys on a column with
// REFERENCES must default to NULL. The existing rows take the default.
struct Column {
  std::string_view table;
  std::string_view name;
  std::string_view declaration;
};

// IF NOT EXISTS compares the name alone. A changed definition under an old name never reaches a
// database that already has that index, so a change needs a new name or an explicit drop.
struct Index {
  std::string_view name;
  std::string_view definition;  // everything after the index name
  bool unique = false;
};

// The UNIQUE on users.username tells 'Bob' from 'bob'; this index stores both as 'bob' and accepts
// one. Without an extension SQLite's LOWER folds ASCII letters only, so other letters still differ
// by case. A lookup has to be written with LOWER(username) to use the index.
constexpr Index kUsernameNocase{"idx_users_username_nocase", "ON users (LOWER(username))", true};
constexpr Index kSoundboardServer{"idx_soundboard_server", "ON soundboard_sounds (server_id)"};
// Named apart from the list below so that create_message_and_membership_indexes can recognise its
// failure by name and log it; it is the one index of that list that guards data and doesn't merely
// speed up reads.
constexpr Index kMessagesSequenceUnique{"idx_messages_channel_sequence_unique",
                                        "ON messages (channel_id, sequence)", true};
// Created after drop_channel_references, because a rebuild drops the old messages and attachments
// tables together with their indexes. The indexes on messages that begin with channel_id also
// serve the orphan check, which jumps from one channel id to the next.
constexpr std::array kMessageAndMembershipIndexes{
    Index{"idx_reactions_message_id", "ON reactions (message_id)"},
    Index{"idx_attachments_message_id", "ON attachments (message_id)"},
    Index{"idx_messages_channel_sequence", "ON messages (channel_id, sequence DESC)"},
    kMessagesSequenceUnique,
    Index{"idx_memberships_user_id", "ON memberships (user_id)"},
    Index{"idx_memberships_server_id", "ON memberships (server_id)"},
    Index{"idx_memberships_server_user", "ON memberships (server_id, user_id)"},
    Index{"idx_memberships_user_position", "ON memberships (user_id, position)"},
    Index{"idx_member_roles_user_server", "ON member_roles (user_id, server_id)"},
    Index{"idx_channel_overrides_channel_role", "ON channel_overrides (channel_id, role_id)"},
};
// The WHERE makes the index partial: ordinary roles are not in it, so a server may have many of
// those but a single role with is_default = 1. keep_one_default_role has to run first, or old
// duplicates would make the creation fail.
constexpr Index kOneDefaultRole{"idx_roles_one_default_per_server",
                                "ON roles (server_id) WHERE is_default = 1", true};
// Covers ordinary roles only; the default role, created at position 0, is outside it. SQLite
// checks uniqueness row by row during an UPDATE, so even a plain swap of two positions fails
// unless the rows pass through unused values, as renumber_role_positions does.
constexpr Index kRolePositions{"idx_roles_server_position",
                               "ON roles (server_id, position) WHERE is_default = 0", true};
constexpr Index kEventsByStart{"idx_scheduled_events_server_starts",
                               "ON scheduled_events (server_id, starts_at)"};
constexpr Index kRecoveryCodesUser{"idx_recovery_codes_user", "ON user_recovery_codes (user_id)"};

// The referencing side of every reference whose parent row is deleted in normal use (messages,
// channels, categories, servers, roles, memberships, events), and the channel columns the channel
// and conversation deletions select by. Without them SQLite checks or cascades each deleted parent
// row with a scan of the referencing table: with 1,000,000 messages, deleting one message scanned
// them all for replies. Accounts are anonymised rather than deleted, so references to users need
// none. Columns that are mostly NULL are indexed where they hold a value. The servers' AFK and
// release-notes channels and the pair of a conversation are what those deletions look up too.
constexpr std::array kReferenceIndexes{
    Index{"idx_messages_reply_to", "ON messages (reply_to_id) WHERE reply_to_id IS NOT NULL"},
    Index{"idx_pinned_messages_message", "ON pinned_messages (message_id)"},
    Index{"idx_reactions_channel", "ON reactions (channel_id)"},
    Index{"idx_attachments_channel", "ON attachments (channel_id)"},
    Index{"idx_read_markers_channel", "ON read_markers (channel_id)"},
    Index{"idx_channels_server", "ON channels (server_id)"},
    Index{"idx_channels_category", "ON channels (category_id) WHERE category_id IS NOT NULL"},
    Index{"idx_categories_server", "ON categories (server_id)"},
    Index{"idx_roles_server", "ON roles (server_id)"},
    Index{"idx_member_roles_role", "ON member_roles (role_id)"},
    Index{"idx_member_roles_server", "ON member_roles (server_id)"},
    Index{"idx_channel_overrides_role", "ON channel_overrides (role_id)"},
    Index{"idx_invites_server", "ON invites (server_id)"},
    Index{"idx_voice_states_channel", "ON voice_states (channel_id)"},
    Index{"idx_voice_states_server", "ON voice_states (server_id)"},
    Index{"idx_stream_states_channel", "ON stream_states (channel_id)"},
    Index{"idx_stream_states_server", "ON stream_states (server_id)"},
    Index{"idx_scheduled_events_channel", "ON scheduled_events (channel_id) WHERE channel_id IS NOT NULL"},
    Index{"idx_servers_afk_channel", "ON servers (afk_channel_id) WHERE afk_channel_id IS NOT NULL"},
    Index{"idx_servers_patch_notes_channel",
          "ON servers (patch_notes_channel_id) WHERE patch_notes_channel_id IS NOT NULL"},
    Index{"idx_dm_channels_pair", "ON dm_channels (user1_id, user2_id)"},
};

// What is read by author or by user at every start (the badge backfill) and after a message or a
// stream session of a user with badges on.
constexpr std::array kActivityIndexes{
    Index{"idx_messages_author", "ON messages (author_id)"},
    Index{"idx_stream_sessions_user", "ON stream_sessions (user_id)"},
};

// The stored id of the assistant's account and the value its pending friend requests are matched
// by. Changing it would make a later start try to insert a second account, which the taken
// username 'Tovik' would block.
constexpr std::string_view kAssistantId = "system-tovik";

// ---- building blocks ----

Result<void> ok_or_error(Result<std::int64_t> result) {
  // Keeps the error and drops the row count. A caller that needs the count, such as
  // create_assistant_account, reads the result of execute itself.
  if (!result) return std::unexpected(std::move(result.error()));
  return {};
}

// Asks the schema table for an exact name. A failed query is passed on as an error, so that it
// isn't mistaken for a missing table.
Result<bool> table_exists(Pool& pool, std::string_view table) {
  auto count = pool.query_one<std::int64_t>(
      "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = ?", table);
  if (!count) return std::unexpected(std::move(count.error()));
  return *count > 0;
}

Result<void> create_table(Context& ctx, const Table& table) {
  // Must be asked before the CREATE: with IF NOT EXISTS the statement succeeds either way and
  // would not tell whether the table is new. grant_default_permission_once depends on the answer.
  auto existed = table_exists(ctx.pool, table.name);
  if (!existed) return std::unexpected(std::move(existed.error()));
  auto created = ctx.pool.execute(
      fmt::format("CREATE TABLE IF NOT EXISTS {} ({})", table.name, table.body));
  if (!created) return std::unexpected(std::move(created.error()));
  if (!*existed) ctx.created_tables.insert(std::string(table.name));
  return {};
}

Result<void> create_tables(Context& ctx, std::initializer_list<const Table*> tables) {
  for (const Table* table : tables) {
    // Stops at the first failure. No transaction surrounds the loop, so the tables made before it
    // remain, and the next start passes over them and goes on.
    if (auto created = create_table(ctx, *table); !created) return created;
  }
  return {};
}

Result<void> add_columns(Context& ctx, std::initializer_list<Column> columns) {
  for (const Column& column : columns) {
    // For example "ALTER TABLE users ADD COLUMN avatar TEXT". A column that is already there comes
    // back as false and not as an error, so the loop continues with the next one.
    auto added = add_column(ctx.pool, fmt::format("ALTER TABLE {} ADD COLUMN {} {}", column.table,
                                                  column.name, column.declaration));
    if (!added) return std::unexpected(std::move(added.error()));
    // Records "table.column", such as "servers.afk_timeout", the same form just_added builds. The
    // steps that ask for it must stand later in kSteps than the one that adds the column.
    if (*added) ctx.added_columns.insert(fmt::format("{}.{}", column.table, column.name));
  }
  return {};
}

// True for the rest of the run that added the column. Data fixes that derive a first value use it,
// so that they don't overwrite at a later start what users have changed since.
bool just_added(const Context& ctx, std::string_view table, std::string_view column) {
  return ctx.added_columns.contains(fmt::format("{}.{}", table, column));
}

bool just_created(const Context& ctx, std::string_view table) {
  return ctx.created_tables.contains(std::string(table));
}

// With kUsernameNocase this gives "CREATE UNIQUE INDEX IF NOT EXISTS idx_users_username_nocase ON
// users (LOWER(username))". A unique index fails to be created while the table holds duplicates;
// the callers decide whether that matters.
Result<void> create_index(Pool& pool, const Index& index) {
  return ok_or_error(pool.execute(fmt::format("CREATE {}INDEX IF NOT EXISTS {} {}",
                                              index.unique ? "UNIQUE " : "", index.name,
                                              index.definition)));
}

// ---- steps that are more than one statement ----

Result<void> renumber_memberships(Context& ctx) {
  // Numbers each user's memberships from 0 by join time, with server_id breaking ties so that the
  // result is the same whatever order rows are read in. A user who joined servers A, B and C in
  // that order gets positions 0, 1 and 2. The match uses both ids because together they are the
  // key of the table.
  return ok_or_error(ctx.pool.execute(
      "UPDATE memberships SET position = ("
      " SELECT ranked.place - 1 FROM ("
      "  SELECT user_id, server_id,"
      "   ROW_NUMBER() OVER (PARTITION BY user_id ORDER BY joined_at ASC, server_id ASC) AS place"
      "  FROM memberships) AS ranked"
      " WHERE ranked.user_id = memberships.user_id AND ranked.server_id = memberships.server_id)"));
}

Result<void> fill_conversation_keys(Context& ctx) {
  // Picks the conversations that have no key, such as those that existed before the column did.
  // Once filled they no longer match, so a later start does not replace a key in use.
  auto ids = ctx.pool.query_all<std::string>(
      "SELECT id FROM dm_channels WHERE encryption_key IS NULL");
  if (!ids) return {};
  for (const std::string& id : *ids) {
    // A new key is made for each conversation and sealed before it is stored, so the plain form is
    // not written. A failed update leaves NULL behind, and the next start finds the row again.
    const std::string sealed = conversation_keys::seal(ctx.sealing_key, conversation_keys::make());
    (void)ctx.pool.execute("UPDATE dm_channels SET encryption_key = ? WHERE id = ?", sealed, id);
  }
  return {};
}

// Keys stored before sealing are sealed all at once: either every plain key of the table is sealed,
// or (on a failure) none is, and the next start tries again.
Result<void> seal_plain_conversation_keys(Context& ctx) {
  auto rows = ctx.pool.query_all<std::string, std::string>(
      "SELECT id, encryption_key FROM dm_channels WHERE encryption_key IS NOT NULL");
  if (!rows) return std::unexpected(std::move(rows.error()));
  // The sealed values are prepared before the transaction opens, so the write lock is held for the
  // updates alone. When no stored key is plain, as after a successful run, the function returns
  // without opening a transaction.
  std::vector<std::pair<std::string, std::string>> sealed;
  for (const auto& [id, stored] : *rows) {
    if (conversation_keys::is_plain(stored)) sealed.emplace_back(id, conversation_keys::seal(ctx.sealing_key, stored));
  }
  if (sealed.empty()) return {};
  auto written = [&]() -> Result<void> {
    // An immediate transaction takes the write lock at the start, so a wait for another writer
    // comes here and not halfway through the updates.
    auto tx = begin_immediate(ctx.pool);
    if (!tx) return std::unexpected(std::move(tx.error()));
    for (const auto& [id, key] : sealed) {
      // Only a key that is still the plain one read above is replaced.
      auto done = tx->conn().execute(
          "UPDATE dm_channels SET encryption_key = ? WHERE id = ? AND length(encryption_key) = 44", key, id);
      if (!done) return std::unexpected(std::move(done.error()));
    }
    return tx->commit();
  }();
  // Logged here because the step is an ignored one: init_db drops the returned error and the
  // server starts with the plain keys still stored.
  if (!written) {
    log::error(fmt::format("WARNING: failed to seal {} plain conversation keys: {}", sealed.size(),
                                 written.error().message));
  }
  return written;
}

Result<void> create_username_index(Context& ctx) {
  // The creation fails while two accounts differ only in case. The function still reports success
  // after logging, so the server starts without the index, and each later start tries again until
  // the names are resolved.
  auto created = create_index(ctx.pool, kUsernameNocase);
  if (created) return {};
  log::error(fmt::format(
      "SECURITY: failed to create case-insensitive unique username index "
      "idx_users_username_nocase: {}. Case-insensitive username uniqueness is NOT enforced; "
      "case-variant impersonation registrations are possible until the colliding usernames below "
      "are resolved.",
      created.error().message));
  // Groups by the same expression the index uses, so it lists the names that stand in its way:
  // accounts 'Bob' and 'bob' give one line with the name 'bob' and the count 2.
  auto groups = ctx.pool.query_all<std::string, std::int64_t>(
      "SELECT LOWER(username), COUNT(*) FROM users GROUP BY LOWER(username) HAVING COUNT(*) > 1");
  if (groups) {
    for (const auto& [name, count] : *groups) {
      log::error(
          fmt::format("SECURITY: {} users share the case-insensitive username '{}'", count, name));
    }
  }
  return {};
}

Result<void> add_default_roles(Context& ctx) {
  // Adds a default role where a server has none, so a second run inserts nothing. RANDOMBLOB is
  // evaluated per row and gives each role its own id of 32 hexadecimal digits. The position 0
  // keeps the role below the ordinary ones, which renumber_role_positions numbers from 1.
  return ok_or_error(ctx.pool.execute(
      "INSERT INTO roles (id, server_id, name, permissions, position, is_default, created_at) "
      "SELECT UPPER(HEX(RANDOMBLOB(16))), s.id, 'everyone', 129, 0, 1, s.created_at "
      "FROM servers s WHERE NOT EXISTS "
      "(SELECT 1 FROM roles r WHERE r.server_id = s.id AND r.is_default = 1)"));
}

// Grants a permission bit to every default role, once: in the run that creates the table the grant
// belongs to. Repeating it at every start would undo an administrator's deliberate removal.
Result<void> grant_default_permission_once(Context& ctx, std::string_view with_table,
                                           std::int64_t bit) {
  // Looks at created_tables, so the step has to come after the one that creates with_table. The
  // table serves as a marker for the age of the database and need not be the one that is updated.
  if (!just_created(ctx, with_table)) return {};
  // The single bound value fills each ?1. A role with permissions 129 gets 129 | 256 = 385 from
  // the invites grant, while the grant of 128 leaves it alone, because 129 already contains that
  // bit and the second condition skips it.
  return ok_or_error(ctx.pool.execute(
      "UPDATE roles SET permissions = permissions | ?1 WHERE is_default = 1 AND "
      "(permissions & ?1) = 0",
      bit));
}

// Old databases referenced channels from messages and attachments, which refuses the rows of direct
// conversations. The rebuilt table keeps every column of the old one: the known columns with their
// current declarations, any other column with its stored declaration and references.
struct RebuildTarget {
  // Must name a table whose channel_id may also hold a conversation id. rebuild_table drops it and
  // puts the new one under the same name.
  std::string_view table;
  // The declarations that replace the stored ones. They have to agree with the creation body
  // together with the add_columns entries of the table; a difference would give rebuilt databases
  // another layout than new ones.
  std::vector<std::pair<std::string_view, std::string_view>> known;  // column, declaration
};

const std::vector<RebuildTarget>& rebuild_targets() {
  // Holds columns that may not exist yet when the rebuild runs, such as messages.is_system, which
  // a later step adds. That does no harm: rebuilt_table_definition walks the columns of the old
  // table and takes from here just the declarations of those it meets.
  static const std::vector<RebuildTarget> kTargets{
      {"messages",
       {{"id", "TEXT PRIMARY KEY"},
        {"channel_id", "TEXT NOT NULL"},
        {"author_id", "TEXT NOT NULL REFERENCES users(id)"},
        {"content", "TEXT NOT NULL"},
        {"nonce", "TEXT NOT NULL"},
        {"sequence", "INTEGER NOT NULL"},
        {"created_at", "TEXT NOT NULL"},
        {"edited_at", "TEXT"},
        {"reply_to_id", "TEXT REFERENCES messages(id) ON DELETE SET NULL"},
        {"is_system", "INTEGER NOT NULL DEFAULT 0"}}},
      {"attachments",
       {{"id", "TEXT PRIMARY KEY"},
        {"message_id", "TEXT NOT NULL REFERENCES messages(id) ON DELETE CASCADE"},
        {"channel_id", "TEXT NOT NULL"},
        {"uploader_id", "TEXT NOT NULL REFERENCES users(id)"},
        {"filename", "TEXT NOT NULL"},
        {"content_type", "TEXT NOT NULL"},
        {"size", "INTEGER NOT NULL"},
        {"width", "INTEGER"},
        {"height", "INTEGER"},
        {"created_at", "TEXT NOT NULL"},
        {"encrypted", "INTEGER NOT NULL DEFAULT 0"}}},
  };
  return kTargets;
}

// Doubles a quote inside the name, as SQL requires: a"b becomes "a""b". This lets unknown columns
// of an old table keep names that are keywords or contain spaces.
std::string quote_identifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// Above 0 while the table still declares a reference to channels, which makes this the test for an
// old layout. After a rebuild it is 0, so the rebuild happens once. A failed query also counts as
// 0 and leaves the table alone for this start.
std::int64_t channel_reference_count(Pool& pool, std::string_view table) {
  auto count = pool.query_one<std::int64_t>(
      "SELECT COUNT(*) FROM pragma_foreign_key_list(?) WHERE \"table\" = 'channels'", table);
  return count ? *count : 0;
}

// Builds the CREATE TABLE for a table named target_new from what SQLite reports about the old one,
// and fills copied_columns with the old column names in their stored order. rebuild_table uses
// that list on both sides of the copy, so values can't shift between columns.
Result<std::string> rebuilt_table_definition(Connection& conn, const RebuildTarget& target,
                                             std::vector<std::string>& copied_columns) {
  auto columns = conn.query_all<std::string, std::string, bool, std::optional<std::string>>(
      "SELECT name, type, \"notnull\", dflt_value FROM pragma_table_info(?) ORDER BY cid",
      target.table);
  if (!columns) return std::unexpected(std::move(columns.error()));
  // Leaves out the references to channels, which are the reason for the rebuild. The others are
  // read for the sake of columns not listed in target.known.
  auto references = conn.query_all<std::string, std::string, std::optional<std::string>,
                                   std::string, std::string>(
      "SELECT \"from\", \"table\", \"to\", on_update, on_delete "
      "FROM pragma_foreign_key_list(?) WHERE \"table\" <> 'channels' ORDER BY id, seq",
      target.table);
  if (!references) return std::unexpected(std::move(references.error()));

  std::vector<std::string> parts;
  std::set<std::string> extra;
  for (const auto& [name, type, not_null, default_value] : *columns) {
    copied_columns.push_back(name);
    // A known column takes its current declaration, including its references. That is why the
    // second loop below skips it: its reference would otherwise be declared twice.
    auto known = std::find_if(target.known.begin(), target.known.end(),
                              [&](const auto& entry) { return entry.first == name; });
    if (known != target.known.end()) {
      parts.push_back(fmt::format("{} {}", name, known->second));
      continue;
    }
    extra.insert(name);
    std::string declaration = quote_identifier(name);
    if (!type.empty()) declaration += " " + type;
    if (not_null) declaration += " NOT NULL";
    if (default_value) declaration += " DEFAULT " + *default_value;
    parts.push_back(std::move(declaration));
  }
  for (const auto& [from, table, to, on_update, on_delete] : *references) {
    if (!extra.contains(from)) continue;
    std::string reference = fmt::format("FOREIGN KEY ({}) REFERENCES {}", quote_identifier(from), quote_identifier(table));
    // SQLite reports NULL for the parent column when the reference named none and so means the
    // parent's primary key. Leaving the column out again keeps that meaning.
    if (to) reference += fmt::format("({})", quote_identifier(*to));
    // NO ACTION is what SQLite assumes when nothing is declared, so leaving it out changes
    // nothing.
    if (on_update != "NO ACTION") reference += " ON UPDATE " + on_update;
    if (on_delete != "NO ACTION") reference += " ON DELETE " + on_delete;
    parts.push_back(std::move(reference));
  }
  std::string body;
  for (const auto& part : parts) body += (body.empty() ? "" : ", ") + part;
  return fmt::format("CREATE TABLE {}_new ({})", target.table, body);
}

// Runs inside the caller's transaction with foreign keys off and needs both. With foreign keys on,
// DROP TABLE first deletes the rows, and dropping messages would cascade into attachments,
// reactions, pins and polls.
Result<void> rebuild_table(Connection& conn, const RebuildTarget& target) {
  std::vector<std::string> columns;
  auto definition = rebuilt_table_definition(conn, target, columns);
  if (!definition) return std::unexpected(std::move(definition.error()));
  std::string column_list;
  for (const auto& column : columns) column_list += (column_list.empty() ? "" : ", ") + quote_identifier(column);
  // The order is fixed: the new table is filled while the old one exists, and the old one has to
  // be gone before its name can be taken over. The drop also removes the indexes and triggers of
  // the old table, which the later index and message-details steps create again.
  const std::string statements[] = {
      *definition,
      fmt::format("INSERT INTO {0}_new ({1}) SELECT {1} FROM {0}", target.table, column_list),
      fmt::format("DROP TABLE {}", target.table),
      fmt::format("ALTER TABLE {0}_new RENAME TO {0}", target.table),
  };
  for (const auto& sql : statements) {
    if (auto done = conn.execute_batch(sql); !done) return done;
  }
  return {};
}

Result<void> drop_channel_references(Context& ctx) {
  // Collected before a connection is taken, so a database already in the current layout, where the
  // list is empty, doesn't touch the foreign-key switch.
  std::vector<const RebuildTarget*> pending;
  for (const auto& target : rebuild_targets()) {
    if (channel_reference_count(ctx.pool, target.table) > 0) pending.push_back(&target);
  }
  if (pending.empty()) return {};

  // The foreign-key switch belongs to the connection and must surround the transaction on it.
  auto conn = ctx.pool.acquire();
  if (!conn) return std::unexpected(std::move(conn.error()));
  if (auto off = conn->execute_batch("PRAGMA foreign_keys = OFF"); !off) return off;
  auto rebuilt = [&]() -> Result<void> {
    if (auto begun = conn->execute_batch("BEGIN IMMEDIATE"); !begun) return begun;
    // The pending tables share one transaction, so either each of them is rebuilt or none is, and
    // a failure leaves the old layout for the next start to find.
    for (const RebuildTarget* target : pending) {
      if (auto done = rebuild_table(*conn, *target); !done) {
        (void)conn->execute_batch("ROLLBACK");
        return done;
      }
    }
    if (auto committed = conn->execute_batch("COMMIT"); !committed) {
      (void)conn->execute_batch("ROLLBACK");
      return committed;
    }
    return {};
  }();
  // Runs on success and on failure alike, since the connection would otherwise serve later queries
  // without checking references. The rebuild's own error takes precedence over an error from this
  // statement.
  auto on = conn->execute_batch("PRAGMA foreign_keys = ON");
  if (!rebuilt) return rebuilt;
  return on;
}

Result<void> create_message_and_membership_indexes(Context& ctx) {
  // A failed index doesn't stop the loop and the function reports success regardless; the unique
  // one is the only failure that leaves a log line. Each start tries the missing ones again.
  for (const Index& index : kMessageAndMembershipIndexes) {
    auto created = create_index(ctx.pool, index);
    if (!created && index.name == kMessagesSequenceUnique.name) {
      log::error(fmt::format(
          "WARNING: failed to create unique index idx_messages_channel_sequence_unique: {}. "
          "Duplicate message sequence numbers within a channel are NOT prevented until the "
          "duplicates are resolved.",
          created.error().message));
    }
  }
  return {};
}

Result<void> copy_legacy_invite_codes(Context& ctx) {
  // A database whose servers table lacks the column has nothing to copy, and naming the column in
  // the INSERT would make the statement fail.
  auto has_column = ctx.pool.query_one<std::int64_t>(
      "SELECT COUNT(*) FROM pragma_table_info('servers') WHERE name = 'invite_code'");
  if (!has_column || *has_column == 0) return {};
  // NOT EXISTS skips codes copied at an earlier start. OR IGNORE covers the case where another row
  // of invites already holds the same code, since code is unique there: that server's row is
  // skipped and the others are still copied.
  return ok_or_error(ctx.pool.execute(
      "INSERT OR IGNORE INTO invites (id, server_id, code, creator_id, max_uses, uses, expires_at, "
      "created_at) "
      "SELECT UPPER(HEX(RANDOMBLOB(16))), s.id, s.invite_code, s.owner_id, NULL, 0, NULL, "
      "s.created_at FROM servers s "
      "WHERE s.invite_code IS NOT NULL AND s.invite_code <> '' AND NOT EXISTS "
      "(SELECT 1 FROM invites i WHERE i.server_id = s.id AND i.code = s.invite_code)"));
}

Result<void> keep_one_default_role(Context& ctx) {
  // Keeps the oldest default role of each server, the lower id winning on equal times, and turns
  // the others into ordinary roles with their permissions unchanged. They may then share position
  // 0 with each other, so the renumbering has to follow this step.
  return ok_or_error(ctx.pool.execute(
      "UPDATE roles SET is_default = 0 WHERE is_default = 1 AND id NOT IN ("
      " SELECT id FROM ("
      "  SELECT id, ROW_NUMBER() OVER (PARTITION BY server_id ORDER BY created_at, id) AS place"
      "  FROM roles WHERE is_default = 1)"
      " WHERE place = 1)"));
}

// Gives each server's ordinary roles the positions n..1 in their current order. The rows move
// through a range above every stored position first, so no intermediate state can collide in
// idx_roles_server_position, whatever gaps and duplicates the old positions hold.
Result<void> renumber_role_positions(Context& ctx) {
  // One connection for the whole job, because a temporary table is visible only on the connection
  // that created it.
  auto conn = ctx.pool.acquire();
  if (!conn) return std::unexpected(std::move(conn.error()));
  auto tx = begin_immediate(*conn);
  if (!tx) return std::unexpected(std::move(tx.error()));
  // The first statement computes the target positions: with roles at 7, 7 and 2 the count is 3 and
  // the row numbers are 1, 2 and 3, which gives 3, 2 and 1. Of the two at 7 the older one ranks
  // higher. The second forgets roles already in place, so that on an ordinary start the list is
  // empty and the updates write nothing.
  const std::string_view steps[] = {
      "CREATE TEMP TABLE role_targets AS"
      " SELECT id, COUNT(*) OVER (PARTITION BY server_id)"
      "  - ROW_NUMBER() OVER (PARTITION BY server_id"
      "                       ORDER BY position DESC, created_at ASC, id ASC) + 1 AS target"
      " FROM roles WHERE is_default = 0",
      "DELETE FROM temp.role_targets"
      " WHERE target = (SELECT position FROM roles WHERE roles.id = role_targets.id)",
  };
  for (std::string_view sql : steps) {
    if (auto done = conn->execute(sql); !done) return ok_or_error(std::move(done));
  }
  // Larger than any stored position and, through the added row count, larger than any target. With
  // roles at 7, 7 and 2 and a default role at 0 it is 7 + 4 + 1 = 12.
  auto offset = conn->query_one<std::int64_t>(
      "SELECT COALESCE(MAX(ABS(position)), 0) + COUNT(*) + 1 FROM roles");
  if (!offset) return std::unexpected(std::move(offset.error()));
  // With offset 12 the targets 3, 2 and 1 pass through 15, 14 and 13, which no role holds, and
  // then drop to their final values. In the second update a row can't meet one that is still
  // waiting, since those lie above 12, nor one left in place, since targets differ within a
  // server.
  const std::string_view moves[] = {
      "UPDATE roles SET position = ?1 + (SELECT target FROM temp.role_targets t WHERE t.id = roles.id)"
      " WHERE id IN (SELECT id FROM temp.role_targets)",
      "UPDATE roles SET position = position - ?1 WHERE id IN (SELECT id FROM temp.role_targets)",
  };
  for (std::string_view sql : moves) {
    if (auto done = conn->execute(sql, *offset); !done) return ok_or_error(std::move(done));
  }
  // The connection is used again after this function, and a leftover table would make the next
  // CREATE TEMP TABLE on it fail.
  if (auto done = conn->execute("DROP TABLE temp.role_targets"); !done) {
    return ok_or_error(std::move(done));
  }
  return tx->commit();
}

// Each image gets a name no earlier one had, as an upload does: the address is served as immutable.
Result<void> move_images_to_storage(Context& ctx, std::string_view table, std::string_view column,
                                    Storage::ImageKind kind, std::string_view what) {
  // Without an uploader the inline images remain and are still served from their rows. The table
  // and column names go into the SQL as text, so they must be fixed names as in move_images, never
  // input.
  if (!ctx.upload_image) return {};
  auto rows = ctx.pool.query_all<std::string, std::string>(fmt::format(
      "SELECT id, {1} FROM {0} WHERE {1} LIKE 'data:%'", table, column));
  if (!rows) return {};
  // Whole seconds of the run's own time, shared by the images of this call. Together with the kind
  // and the row id they make up the storage key, so a repeat in a later second gets a different
  // name.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(ctx.now).time_since_epoch().count();
  for (const auto& [id, data_url] : *rows) {
    // Three outcomes follow. A stored image replaces the data URL with its address, so the row no
    // longer matches the query above; an error marked clear empties the column; another error
    // leaves the row for the next start.
    auto url = ctx.upload_image(image_key(kind, id, seconds), data_url);
    if (url) {
      (void)ctx.pool.execute(fmt::format("UPDATE {} SET {} = ? WHERE id = ?", table, column), *url, id);
    } else if (url.error().clear) {
      // No upload would be accepted with it: served inline, it would pass around the checks.
      if (ctx.pool.execute(fmt::format("UPDATE {} SET {} = NULL WHERE id = ?", table, column), id)) {
        log::error("Cleared the inline {} of {} row {}: {}", column, table, id, url.error().reason);
      }
    }
  }
  if (!rows->empty()) {
    log::info("Migrated {} {} to S3", rows->size(), what);
  }
  return {};
}

Result<void> move_images(Context& ctx) {
  (void)move_images_to_storage(ctx, "users", "avatar", Storage::ImageKind::avatar, "user avatar(s)");
  (void)move_images_to_storage(ctx, "servers", "icon", Storage::ImageKind::icon, "server icon(s)");
  return {};
}

// Rows whose parent is gone. A reference the database enforces is only broken by writes made with
// foreign keys off, as older versions wrote; every connection of this server has them on. Those
// references are therefore checked, each by reading the referencing table whole, only where the
// indexes of the referencing columns are missing: in the start that first creates them on a file
// (and again should one go missing). Messages name their channel or conversation without a declared
// reference and voice states their server, so those two are checked at every start; the messages
// with one index search per distinct channel id instead of a read of every message.
struct OrphanRepair {
  // Must be safe to repeat, since a repair can run at many starts. It takes no parameters.
  std::string_view sql;
  bool enforced;  // the reference is declared, so the database keeps it once foreign keys are on
};

// The order goes from parent to child: channels are cleaned before the messages in them, and
// messages before pins, reactions and attachments, so one pass also catches rows orphaned by an
// earlier entry. The recursive part finds the smallest channel id, then the next larger one, until
// MIN gives NULL: messages in a, a and b yield a, b and a last NULL, which NOT IN does not select.
constexpr OrphanRepair kOrphanRepairs[] = {
    {"DELETE FROM categories WHERE server_id NOT IN (SELECT id FROM servers)", true},
    {"DELETE FROM channels WHERE server_id NOT IN (SELECT id FROM servers)", true},
    {"UPDATE channels SET category_id = NULL "
     "WHERE category_id IS NOT NULL AND category_id NOT IN (SELECT id FROM categories)",
     true},
    {"DELETE FROM roles WHERE server_id NOT IN (SELECT id FROM servers)", true},
    {"DELETE FROM memberships WHERE server_id NOT IN (SELECT id FROM servers)", true},
    {"DELETE FROM member_roles WHERE role_id NOT IN (SELECT id FROM roles) OR NOT EXISTS "
     "(SELECT 1 FROM memberships m "
     " WHERE m.user_id = member_roles.user_id AND m.server_id = member_roles.server_id)",
     true},
    {"DELETE FROM channel_overrides WHERE channel_id NOT IN (SELECT id FROM channels) "
     "OR role_id NOT IN (SELECT id FROM roles)",
     true},
    {"DELETE FROM invites WHERE server_id NOT IN (SELECT id FROM servers)", true},
    {"WITH RECURSIVE held(channel_id) AS ("
     " SELECT MIN(channel_id) FROM messages"
     " UNION ALL SELECT (SELECT MIN(channel_id) FROM messages WHERE channel_id > held.channel_id)"
     " FROM held WHERE held.channel_id IS NOT NULL) "
     "DELETE FROM messages WHERE channel_id IN (SELECT channel_id FROM held "
     " WHERE channel_id NOT IN (SELECT id FROM channels) AND channel_id NOT IN (SELECT id FROM dm_channels))",
     false},
    {"DELETE FROM pinned_messages WHERE message_id NOT IN (SELECT id FROM messages)", true},
    {"DELETE FROM reactions WHERE message_id NOT IN (SELECT id FROM messages)", true},
    {"DELETE FROM attachments WHERE message_id NOT IN (SELECT id FROM messages)", true},
    {"DELETE FROM voice_states WHERE channel_id NOT IN (SELECT id FROM channels) "
     "OR server_id NOT IN (SELECT id FROM servers)",
     false},
};

// Passes the names as one JSON array, so the statement keeps a single parameter however long the
// list is. A failed query counts as missing indexes, which leads to the full check.
bool reference_indexes_present(Pool& pool) {
  JsonIdList names;
  for (const Index& index : kReferenceIndexes) names.add(index.name);
  auto present = pool.query_one<std::int64_t>(
      "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name IN (SELECT value FROM json_each(?))",
      names.json());
  return present && *present == static_cast<std::int64_t>(kReferenceIndexes.size());
}

Result<void> delete_orphans(Context& ctx) {
  // Decided once, before the loop. It works because the step that creates these indexes stands
  // after this one; moved ahead of it, the first start on an old file would skip the enforced
  // checks. Adding an index to kReferenceIndexes makes the next start run the full check once
  // more.
  const bool enforced_ones_too = !reference_indexes_present(ctx.pool);
  for (const OrphanRepair& repair : kOrphanRepairs) {
    if (repair.enforced && !enforced_ones_too) continue;
    (void)ctx.pool.execute(repair.sql);
  }
  return {};
}

Result<void> repair_afk_channels(Context& ctx) {
  // servers.afk_channel_id has no declared reference, so deleting a channel can leave its id
  // behind; both that case and NULL are selected. Servers with afk_timeout 'off' are left as they
  // are.
  auto servers = ctx.pool.query_all<std::string>(
      "SELECT id FROM servers WHERE afk_timeout <> 'off' AND (afk_channel_id IS NULL OR "
      "afk_channel_id NOT IN (SELECT id FROM channels))");
  for (const std::string& server_id : servers ? *servers : std::vector<std::string>{}) {
    // Takes an existing voice channel named 'AFK' before making one, so a server that lost just
    // the link does not end up with two.
    auto found = ctx.pool.query_optional<std::string>(
        "SELECT id FROM channels WHERE server_id = ? AND channel_type = 'voice' AND name = 'AFK' "
        "LIMIT 1",
        server_id);
    std::string channel_id;
    if (found && *found) {
      channel_id = **found;
    } else {
      channel_id = new_id();
      auto inserted = ctx.pool.execute(
          "INSERT INTO channels (id, server_id, name, topic, channel_type, position, created_at) "
          "VALUES (?, ?, 'AFK', NULL, 'voice', 1000, ?)",
          channel_id, server_id, format_stored_timestamp(ctx.now));
      // Without the channel row the server must not be linked to its id, so this server is left
      // for the next start.
      if (!inserted) continue;
    }
    (void)ctx.pool.execute("UPDATE servers SET afk_channel_id = ? WHERE id = ?", channel_id,
                           server_id);
  }
  (void)ctx.pool.execute(
      "UPDATE channels SET position = 1000 WHERE position <> 1000 AND id IN "
      "(SELECT afk_channel_id FROM servers WHERE afk_channel_id IS NOT NULL)");
  return {};
}

Result<void> create_assistant_account(Context& ctx) {
  // ON CONFLICT without a target covers the id, the username and the case-insensitive username
  // index alike, so an account named 'tovik' also stops the insert without an error. The statement
  // names token_version, status and email_verified, so the steps adding those columns have to come
  // first.
  auto inserted = ctx.pool.execute(
      "INSERT INTO users (id, username, password_hash, display_name, created_at, token_version, "
      "status, email_verified) VALUES (?, 'Tovik', 'system-account-no-login', 'Tovik', "
      "'2024-01-01T00:00:00Z', 0, 'online', 0) ON CONFLICT DO NOTHING",
      kAssistantId);
  if (!inserted) return std::unexpected(std::move(inserted.error()));
  if (*inserted > 0) return {};
  // Nothing inserted means either that the account exists from an earlier start or that another
  // account has the name. Looking for the id tells the two apart, and only the second is logged.
  auto exists = ctx.pool.query_one<std::int64_t>("SELECT COUNT(*) FROM users WHERE id = ?",
                                                 kAssistantId);
  if (exists && *exists == 0) {
    log::error(
        "WARNING: failed to create the assistant account system-tovik: the username 'Tovik' is "
        "taken by another account. Assistant replies in direct conversations are unavailable until "
        "that username is freed.");
  }
  return {};
}

// ---- the record of each message's details (messages.details, rows.hpp) ----

struct DetailTable {
  // Names the table and is also the first part of its trigger names. The table needs a message_id
  // column, which the triggers and the batch update read.
  std::string_view name;
  MessageDetails bit;
};

// A new entry needs a bit of its own. Its triggers are then missing at the next start, which makes
// record_message_details build the record again for the whole list.
constexpr DetailTable kDetailTables[] = {
    {"attachments", message_details::attachments},
    {"reactions", message_details::reactions},
    {"pinned_messages", message_details::pin},
    {"polls", message_details::poll},
};

// Has to match the kinds detail_triggers creates. A kind listed here but not created would make
// the record look missing and rebuild it at each start; one created but not listed would go
// unnoticed if it were lost.
constexpr std::string_view kTriggerKinds[] = {"added", "removed", "moved"};

std::string detail_trigger_name(const DetailTable& table, std::string_view kind) {
  return fmt::format("{}_details_{}", table.name, kind);
}

// The triggers that keep one table's bit right: a row added sets it on its message; the message's
// last row going (deleted, cascaded from a deletion, or moved to another message) clears it.
std::vector<std::string> detail_triggers(const DetailTable& table) {
  // The test for a bit that is still clear saves a write to messages when, for instance, the
  // second and third reactions arrive.
  const std::string set = fmt::format(
      "UPDATE messages SET details = details | {0} WHERE id = NEW.message_id AND (details & {0}) = 0;", table.bit);
  // Runs after the row is gone, so NOT EXISTS sees what remains: with two reactions on a message,
  // removing one keeps the bit and removing the other clears it. If the message itself was
  // deleted, the update finds no row and does nothing.
  const std::string clear = fmt::format(
      "UPDATE messages SET details = details & ~{0} WHERE id = OLD.message_id AND (details & {0}) <> 0 "
      "AND NOT EXISTS (SELECT 1 FROM {1} WHERE message_id = OLD.message_id);",
      table.bit, table.name);
  // IF NOT EXISTS goes by name, so a changed trigger body does not replace the one in an existing
  // database without a new name or a drop. The move trigger compares with IS NOT, which also
  // handles NULL, and does nothing when the message stays the same.
  return {
      fmt::format("CREATE TRIGGER IF NOT EXISTS {} AFTER INSERT ON {} BEGIN {} END",
                  detail_trigger_name(table, "added"), table.name, set),
      fmt::format("CREATE TRIGGER IF NOT EXISTS {} AFTER DELETE ON {} BEGIN {} END",
                  detail_trigger_name(table, "removed"), table.name, clear),
      fmt::format("CREATE TRIGGER IF NOT EXISTS {} AFTER UPDATE OF message_id ON {} "
                  "WHEN OLD.message_id IS NOT NEW.message_id BEGIN {} {} END",
                  detail_trigger_name(table, "moved"), table.name, set, clear),
  };
}

// Whether the record is in place: the column and every trigger that keeps it.
Result<bool> message_details_kept(Connection& conn) {
  auto column = conn.query_one<std::int64_t>(
      "SELECT COUNT(*) FROM pragma_table_info('messages') WHERE name = 'details'");
  if (!column) return std::unexpected(std::move(column.error()));
  if (*column == 0) return false;
  // One name for each table and kind, such as "polls_details_added"; four tables and three kinds
  // make 12. A single missing trigger is enough for the record to count as not kept.
  JsonIdList names;
  for (const DetailTable& table : kDetailTables) {
    for (std::string_view kind : kTriggerKinds) names.add(detail_trigger_name(table, kind));
  }
  auto triggers = conn.query_one<std::int64_t>(
      "SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger' AND name IN (SELECT value FROM json_each(?))",
      names.json());
  if (!triggers) return std::unexpected(std::move(triggers.error()));
  return *triggers == static_cast<std::int64_t>(names.size());
}

constexpr std::int64_t kDetailRowsPerBatch = 100'000;

// Sets the table's bit on every message it holds rows of, a batch of its rows at a time, with the
// progress in the log when there is more than one batch.
Result<void> record_details_of(Connection& conn, const DetailTable& table) {
  // These tables declare neither an integer primary key nor WITHOUT ROWID, so SQLite gives their
  // rows a hidden rowid to split by. An empty table yields 1 and 0, and the loop below does not
  // start.
  auto range = conn.query_one<std::int64_t, std::int64_t>(
      fmt::format("SELECT COALESCE(MIN(rowid), 1), COALESCE(MAX(rowid), 0) FROM {}", table.name));
  if (!range) return std::unexpected(std::move(range.error()));
  const auto [first, last] = *range;
  // False when the whole range fits one batch: rowids 1 to 100000 differ by 99999. Gaps count as
  // well, since the test looks at the range and not at the number of rows.
  const bool long_run = last - first >= kDetailRowsPerBatch;
  const std::string sql = fmt::format(
      "UPDATE messages SET details = details | {} "
      "WHERE id IN (SELECT message_id FROM {} WHERE rowid >= ? AND rowid < ?)",
      table.bit, table.name);
  // The ranges are half-open, so neighbouring batches do not overlap. For rowids 1 to 250000 they
  // start at 1, 100001 and 200001, and the log shows 40%, 80% and 100%; the last end is capped at
  // the highest rowid to keep the figure from passing 100.
  for (std::int64_t from = first; from <= last; from += kDetailRowsPerBatch) {
    if (auto done = conn.execute(sql, from, from + kDetailRowsPerBatch); !done) return ok_or_error(std::move(done));
    if (long_run) {
      const auto through = std::min(last, from + kDetailRowsPerBatch - 1);
      log::info("Recording which messages have {}: {}%", table.name, (through - first + 1) * 100 / (last - first + 1));
    }
  }
  return {};
}

// Brings messages.details in, once: at the start that finds the column or one of its triggers
// missing, it adds what is missing and records every message's details from the tables, all in one
// transaction, so a start that stops halfway leaves the record missing and the next one does it again.
Result<void> record_message_details(Context& ctx) {
  auto conn = ctx.pool.acquire();
  if (!conn) return std::unexpected(std::move(conn.error()));
  // Checked before the transaction opens, so an ordinary start, with the record in place, does not
  // take the write lock.
  auto kept = message_details_kept(*conn);
  if (!kept) return std::unexpected(std::move(kept.error()));
  if (*kept) return {};
  auto tx = begin_immediate(*conn);
  if (!tx) return std::unexpected(std::move(tx.error()));
  // message_details_kept answers false both for a missing column and for a missing trigger. The
  // two need different beginnings, so the column is looked up on its own, now under the write
  // lock.
  auto column = conn->query_one<std::int64_t>(
      "SELECT COUNT(*) FROM pragma_table_info('messages') WHERE name = 'details'");
  if (!column) return std::unexpected(std::move(column.error()));
  // A record kept without its triggers for a while may be wrong anywhere: it starts over.
  auto reset = *column == 0 ? conn->execute("ALTER TABLE messages ADD COLUMN details INTEGER NOT NULL DEFAULT 0")
                            : conn->execute("UPDATE messages SET details = 0 WHERE details <> 0");
  if (!reset) return ok_or_error(std::move(reset));
  // Works on the same connection as the transaction. The triggers of a table are created before
  // its rows are read, and both take effect together at the commit.
  for (const DetailTable& table : kDetailTables) {
    for (const std::string& trigger : detail_triggers(table)) {
      if (auto created = conn->execute(trigger); !created) return ok_or_error(std::move(created));
    }
    if (auto recorded = record_details_of(*conn, table); !recorded) return recorded;
  }
  return tx->commit();
}

// ---- the steps, in order ----

constexpr auto F = OnFailure::fatal;
// Meant for steps the server can run without, such as indexes for speed and repairs of old rows.
// An error worth knowing about has to be logged by the step itself.
constexpr auto I = OnFailure::ignored;

// A new step goes after whatever it uses and must leave a database it has already treated
// unchanged. The constraints among the present steps include: table rebuild before indexes and
// triggers, role clean-up before the role indexes, orphan check before the reference indexes, and
// the columns of servers and users before the AFK repair and the assistant account.
const Step kSteps[] = {
    {"journal mode WAL", F,
     [](Context& c) { return ok_or_error(c.pool.execute("PRAGMA journal_mode=WAL;")); }},
    {"create users, servers, channels, categories, messages, memberships", F,
     [](Context& c) {
       return create_tables(c, {&kUsers, &kServers, &kChannels, &kCategories, &kMessages,
                                &kMemberships});
     }},
    {"add user, channel and message columns", F,
     [](Context& c) {
       return add_columns(c, {{"users", "token_version", "INTEGER NOT NULL DEFAULT 0"},
                              {"channels", "category_id",
                               "TEXT REFERENCES categories(id) ON DELETE SET NULL"},
                              {"users", "avatar", "TEXT"},
                              {"users", "header", "TEXT"},
                              {"users", "status", "TEXT NOT NULL DEFAULT 'online'"},
                              {"messages", "edited_at", "TEXT"},
                              {"messages", "reply_to_id",
                               "TEXT REFERENCES messages(id) ON DELETE SET NULL"}});
     }},
    {"create attachments, dm_channels, friendships, reactions, polls, poll_votes", F,
     [](Context& c) {
       return create_tables(c, {&kAttachments, &kDmChannels, &kFriendships, &kReactions, &kPolls,
                                &kPollVotes});
     }},
    {"add channel type and position, server AFK columns", F,
     [](Context& c) {
       return add_columns(c, {{"channels", "channel_type", "TEXT NOT NULL DEFAULT 'text'"},
                              {"channels", "position", "INTEGER NOT NULL DEFAULT 0"},
                              {"servers", "afk_channel_id", "TEXT"},
                              {"servers", "afk_enabled", "INTEGER NOT NULL DEFAULT 1"},
                              {"servers", "afk_timeout", "TEXT NOT NULL DEFAULT '5'"}});
     }},
    {"initialise afk_timeout from afk_enabled", I,
     [](Context& c) -> Result<void> {
       // Runs in the one start that adds afk_timeout, since later values are chosen by users. A
       // server with afk_enabled = 0 gets 'never', others '5', which is also the value when
       // afk_enabled itself was added in this run with its default of 1.
       if (!just_added(c, "servers", "afk_timeout")) return {};
       return ok_or_error(c.pool.execute(
           "UPDATE servers SET afk_timeout = CASE WHEN afk_enabled = 1 THEN '5' ELSE 'never' END"));
     }},
    {"add membership position", F,
     [](Context& c) {
       return add_columns(c, {{"memberships", "position", "INTEGER NOT NULL DEFAULT 0"}});
     }},
    {"number each user's memberships by join time", I,
     [](Context& c) -> Result<void> {
       // Without this test each start would put the memberships back in join order and undo an
       // order the user has chosen.
       if (!just_added(c, "memberships", "position")) return {};
       return renumber_memberships(c);
     }},
    {"create server_folders", F, [](Context& c) { return create_table(c, kServerFolders); }},
    {"add membership folder, conversation key and request columns", F,
     [](Context& c) {
       return add_columns(c, {{"memberships", "folder_id", "TEXT"},
                              {"dm_channels", "encryption_key", "TEXT"},
                              {"dm_channels", "status", "TEXT NOT NULL DEFAULT 'accepted'"},
                              {"dm_channels", "requester_id", "TEXT"},
                              {"dm_channels", "blocked_by", "TEXT"}});
     }},
    {"fill missing conversation keys", I, fill_conversation_keys},
    {"seal plain conversation keys", I, seal_plain_conversation_keys},
    {"case-insensitive username index", I, create_username_index},
    {"add user e-mail columns", F,
     [](Context& c) {
       return add_columns(c, {{"users", "email", "TEXT"},
                              {"users", "status_text", "TEXT"},
                              {"users", "email_verified", "INTEGER NOT NULL DEFAULT 0"}});
     }},
    {"mark existing e-mail addresses verified", I,
     [](Context& c) -> Result<void> {
       // Applies to addresses stored before the flag existed. At a later start it would mark
       // addresses as verified that nobody has confirmed.
       if (!just_added(c, "users", "email_verified")) return {};
       return ok_or_error(
           c.pool.execute("UPDATE users SET email_verified = 1 WHERE email IS NOT NULL"));
     }},
    {"create email_verification_codes", F,
     [](Context& c) -> Result<void> {
       if (auto done = create_table(c, kEmailVerificationCodes); !done) return done;
       return add_columns(
           c, {{"email_verification_codes", "attempts", "INTEGER NOT NULL DEFAULT 0"}});
     }},
    {"create oauth_accounts, password_reset_codes", F,
     [](Context& c) -> Result<void> {
       if (auto done = create_tables(c, {&kOauthAccounts, &kPasswordResetCodes}); !done) return done;
       return add_columns(c, {{"password_reset_codes", "attempts", "INTEGER NOT NULL DEFAULT 0"}});
     }},
    {"create roles, member_roles, channel_overrides", F,
     [](Context& c) { return create_tables(c, {&kRoles, &kMemberRoles, &kChannelOverrides}); }},
    {"default role for every server", F, add_default_roles},
    {"SEND_MESSAGES for default roles, with the roles table", F,
     [](Context& c) { return grant_default_permission_once(c, "roles", 128); }},
    {"create pins, voice, stream, invites, diagnostics, reports, settings tables", F,
     [](Context& c) {
       return create_tables(c, {&kPinnedMessages, &kVoiceStates, &kStreamStates, &kInvites,
                                &kStreamSessions, &kReports, &kUserSettings});
     }},
    {"add user settings columns", F,
     [](Context& c) {
       return add_columns(
           c, {{"user_settings", "game_activity_enabled", "INTEGER NOT NULL DEFAULT 0"},
               {"user_settings", "ai_bot_enabled", "INTEGER NOT NULL DEFAULT 1"}});
     }},
    {"create read_markers, soundboard_sounds", F,
     [](Context& c) { return create_tables(c, {&kReadMarkers, &kSoundboardSounds}); }},
    {"soundboard index", I, [](Context& c) { return create_index(c.pool, kSoundboardServer); }},
    {"add soundboard gain and report status columns", F,
     [](Context& c) {
       return add_columns(c, {{"soundboard_sounds", "norm_gain", "REAL"},
                              {"soundboard_sounds", "volume_gain", "REAL NOT NULL DEFAULT 1.0"},
                              {"reports", "status", "TEXT NOT NULL DEFAULT 'open'"}});
     }},
    {"create user_badges", F, [](Context& c) { return create_table(c, kUserBadges); }},
    {"drop channel references of messages and attachments", F, drop_channel_references},
    {"message, membership and override indexes", I, create_message_and_membership_indexes},
    {"copy legacy invite codes into invites", I, copy_legacy_invite_codes},
    {"CREATE_INVITE for default roles, with the invites table", F,
     [](Context& c) { return grant_default_permission_once(c, "invites", 256); }},
    {"one default role per server", F, keep_one_default_role},
    {"distinct role positions", F, renumber_role_positions},
    {"role uniqueness indexes", F,
     [](Context& c) -> Result<void> {
       // Both indexes are unique and the step is fatal, so the two steps before it must have
       // removed double default roles and equal positions; otherwise the server would not start.
       if (auto done = create_index(c.pool, kOneDefaultRole); !done) return done;
       return create_index(c.pool, kRolePositions);
     }},
    {"create written_objects", F, [](Context& c) { return create_table(c, kWrittenObjects); }},
    {"images into object storage", I, move_images},
    {"delete orphaned rows", I, delete_orphans},
    {"AFK channels", I, repair_afk_channels},
    {"add system message, patch notes, hoist and events columns", F,
     [](Context& c) {
       return add_columns(c, {{"messages", "is_system", "INTEGER NOT NULL DEFAULT 0"},
                              {"servers", "patch_notes_channel_id", "TEXT"},
                              {"servers", "last_patchnotes_version", "TEXT"},
                              {"roles", "hoist", "INTEGER NOT NULL DEFAULT 0"},
                              {"servers", "events_enabled", "INTEGER NOT NULL DEFAULT 0"}});
     }},
    {"create scheduled_events, event_rsvps", F,
     [](Context& c) { return create_tables(c, {&kScheduledEvents, &kEventRsvps}); }},
    {"scheduled events index", I, [](Context& c) { return create_index(c.pool, kEventsByStart); }},
    {"assistant account", F, create_assistant_account},
    {"drop pending friend requests of the assistant", F,
     [](Context& c) {
       // Covers requests in both directions by binding the id once for both uses of ?1.
       // Friendships with another status are kept.
       return ok_or_error(c.pool.execute(
           "DELETE FROM friendships WHERE status = 'pending' AND (user_id = ?1 OR friend_id = ?1)",
           kAssistantId));
     }},
    {"add two-factor columns", F,
     [](Context& c) {
       return add_columns(c, {{"users", "totp_secret", "TEXT"},
                              {"users", "totp_enabled", "INTEGER NOT NULL DEFAULT 0"},
                              {"users", "totp_last_step", "INTEGER"}});
     }},
    {"create user_recovery_codes, its index and pending_logins", F,
     [](Context& c) -> Result<void> {
       if (auto done = create_table(c, kUserRecoveryCodes); !done) return done;
       if (auto done = create_index(c.pool, kRecoveryCodesUser); !done) return done;
       return create_table(c, kPendingLogins);
     }},
    {"add attachment encrypted flag", F,
     [](Context& c) {
       return add_columns(c, {{"attachments", "encrypted", "INTEGER NOT NULL DEFAULT 0"}});
     }},
    {"indexes of referencing columns and of activity by user", I,
     [](Context& c) -> Result<void> {
       // Each index is tried even if one before it failed. An index of kReferenceIndexes that
       // stays missing has a cost at the next start: delete_orphans then reads the referencing
       // tables whole again.
       for (const Index& index : kReferenceIndexes) (void)create_index(c.pool, index);
       for (const Index& index : kActivityIndexes) (void)create_index(c.pool, index);
       return {};
     }},
    {"record which messages have attachments, reactions, pins and polls", F, record_message_details},
};

}  // namespace

// A view of the static array, valid for as long as the program runs.
std::span<const Step> migration_steps() { return kSteps; }

// Returns true when the column was added now and false when it was already there. add_columns
// builds the memory of one-time fixes on that difference, so the two must not be merged into one
// success value.
Result<bool> add_column(Pool& pool, std::string_view alter_statement) {
  auto added = pool.execute(alter_statement);
  if (added) return true;
  // Relies on SQLite's message text, such as "duplicate column name: avatar", as the way to
  // recognise this case. Other failures, for example a missing table, are passed on as errors.
  if (added.error().message.find("duplicate column name") != std::string::npos) return false;
  return std::unexpected(std::move(added.error()));
}

// Runs at each start. When a fatal step fails, its error is returned at once and the steps already
// done keep their effect; the next start begins again with the first step and passes over what is
// in place.
Result<void> init_db(Pool& pool, const ImageUploader& upload_image, std::string_view jwt_secret, Timestamp now) {
  Context ctx{pool, upload_image, crypto::sealing_key(jwt_secret), now, {}, {}};
  for (const Step& step : kSteps) {
    auto done = step.run(ctx);
    if (!done && step.on_failure == OnFailure::fatal) return done;
  }
  return {};
}

}  // namespace tovik::db::schema
