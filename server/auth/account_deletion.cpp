/*
 * Removes an account's rows inside one immediate transaction and collects what has to be cleaned
 * up outside the database. delete_account_rows opens the transaction, and delete_rows runs the
 * steps in order: the user's own rows, owned servers, direct conversations, then the renaming of
 * the users row. One DeletedAccount is passed down through the steps and gathers attachment ids
 * and the avatar. An error in a step ends the sequence at once and leaves the transaction
 * uncommitted.
 */
#include "server/auth/account_deletion.hpp"

#include "server/auth/remembered_users.hpp"
#include "server/db/message_store.hpp"

namespace tovik::auth {
namespace {

// Rows of the user removed first, each statement taking the user's id (twice for friendships).
constexpr std::string_view user_row_steps[] = {
    "DELETE FROM password_reset_codes WHERE user_id = ?1",
    "DELETE FROM email_verification_codes WHERE user_id = ?1",
    "DELETE FROM pending_logins WHERE user_id = ?1",
    "DELETE FROM user_recovery_codes WHERE user_id = ?1",
    "DELETE FROM oauth_accounts WHERE user_id = ?1",
    "DELETE FROM reactions WHERE user_id = ?1",
    "DELETE FROM voice_states WHERE user_id = ?1",
    "DELETE FROM friendships WHERE user_id = ?1 OR friend_id = ?1",
    "DELETE FROM member_roles WHERE user_id = ?1",
    "DELETE FROM memberships WHERE user_id = ?1",
};

// What remains of an owned server once its channels are gone, each statement taking the server id.
constexpr std::string_view server_row_steps[] = {
    "DELETE FROM voice_states WHERE server_id = ?",  "DELETE FROM member_roles WHERE server_id = ?",
    "DELETE FROM invites WHERE server_id = ?",       "DELETE FROM memberships WHERE server_id = ?",
    "DELETE FROM categories WHERE server_id = ?",    "DELETE FROM roles WHERE server_id = ?",
    "DELETE FROM servers WHERE id = ?",
};

// Attempts run from 0 to 99: the plain name first, then the suffixes _1 to _99.
constexpr int max_rename_attempts = 100;

// Moves the strings over and keeps what `to` already holds, so ids from several channels and
// conversations add up in one list.
void append(std::vector<std::string>& to, std::vector<std::string>&& ids) {
  to.insert(to.end(), std::make_move_iterator(ids.begin()), std::make_move_iterator(ids.end()));
}

// Works from the inside out: the channels of each server go first, then the rows that name the
// server, then the server itself. A user who owns no server passes through with nothing changed.
db::Result<void> delete_owned_servers(db::Connection& conn, std::string_view user_id, DeletedAccount& deleted) {
  auto servers = conn.query_all<std::string>("SELECT id FROM servers WHERE owner_id = ?", user_id);
  if (!servers) return std::unexpected(std::move(servers.error()));
  for (const auto& server_id : *servers) {
    auto channels = conn.query_all<std::string>("SELECT id FROM channels WHERE server_id = ?", server_id);
    if (!channels) return std::unexpected(std::move(channels.error()));
    for (const auto& channel_id : *channels) {
      // The cascade hands back the attachment ids of the channel, which are kept because their
      // stored bytes are removed only after the commit.
      auto attachments = db::cascade_delete_channel(conn, channel_id);
      if (!attachments) return std::unexpected(std::move(attachments.error()));
      append(deleted.attachment_ids, std::move(*attachments));
    }
    // The order of the array matters: the servers row comes last, after the rows that refer to it.
    for (const auto sql : server_row_steps) {
      if (auto done = conn.execute(sql, server_id); !done) return std::unexpected(std::move(done.error()));
    }
  }
  return {};
}

// Conversations in any status go for both sides, with their messages.
db::Result<void> delete_conversations(db::Connection& conn, std::string_view user_id, DeletedAccount& deleted) {
  // The numbered parameter ?1 is bound once and used twice, so the user is found on either side of
  // a conversation.
  auto conversations =
      conn.query_all<std::string>("SELECT id FROM dm_channels WHERE user1_id = ?1 OR user2_id = ?1", user_id);
  if (!conversations) return std::unexpected(std::move(conversations.error()));
  for (const auto& conversation_id : *conversations) {
    // Messages go before the conversation's own row, and their attachment ids join those from the
    // owned servers.
    auto attachments = db::cascade_delete_messages_for_channel(conn, conversation_id);
    if (!attachments) return std::unexpected(std::move(attachments.error()));
    append(deleted.attachment_ids, std::move(*attachments));
    if (auto done = conn.execute("DELETE FROM dm_channels WHERE id = ?", conversation_id); !done) {
      return std::unexpected(std::move(done.error()));
    }
  }
  return {};
}

// Renames and clears the row. A name somebody holds already (in any letter case) moves on to the
// next suffix, so a deletion never fails on a name.
db::Result<void> anonymise(db::Connection& conn, TokenRevocation& revocation, std::string_view user_id) {
  // The loop has no condition of its own; it ends by success, by an error other than a taken name,
  // or by running out of attempts.
  for (int attempt = 0;; ++attempt) {
    // Runs on the transaction's connection, so the new name, the cleared fields and the revocation
    // are committed or dropped together with the deletions.
    auto updated = revocation.raise(conn,
                                    "username = ?, display_name = 'Deleted User', password_hash = '', email = NULL, "
                                    "email_verified = 0, avatar = NULL, totp_secret = NULL",
                                    deleted_username(user_id, attempt));
    if (updated) return {};
    // Only a unique violation is worth another name. SQLite undoes just the failed statement, so
    // the transaction can go on with the next attempt; at attempt 99 the sum reaches 100 and the
    // violation is returned.
    if (!updated.error().is_unique_violation() || attempt + 1 >= max_rename_attempts) {
      return std::unexpected(std::move(updated.error()));
    }
  }
}

db::Result<void> delete_rows(db::Connection& conn, TokenRevocation& revocation, std::string_view user_id,
                             DeletedAccount& deleted) {
  for (const auto sql : user_row_steps) {
    if (auto done = conn.execute(sql, user_id); !done) return std::unexpected(std::move(done.error()));
  }
  if (auto done = delete_owned_servers(conn, user_id, deleted); !done) return done;
  if (auto done = delete_conversations(conn, user_id, deleted); !done) return done;
  // The avatar's stored image is removed after the commit; a failed read only means none is.
  if (auto avatar = conn.query_optional<std::optional<std::string>>("SELECT avatar FROM users WHERE id = ?", user_id);
      avatar && *avatar) {
    deleted.avatar = **avatar;
  }
  // Has to come after the avatar was read, because it sets that column to NULL.
  return anonymise(conn, revocation, user_id);
}

}  // namespace

// For the id "42", attempt 0 gives "deleted_42" and attempt 2 gives "deleted_42_2".
std::string deleted_username(std::string_view user_id, int attempt) {
  std::string name = "deleted_" + std::string(user_id);
  if (attempt > 0) name.append("_").append(std::to_string(attempt));
  return name;
}

std::expected<DeletedAccount, Refusal> delete_account_rows(const AppState& state, std::string_view user_id) {
  TokenRevocation revocation(state, user_id);
  // An immediate transaction takes SQLite's write lock at the start, so no other writer can add a
  // channel or message between the reading of the ids and the deletes.
  auto tx = db::begin_immediate(*state.db);
  if (!tx) return std::unexpected(database_failure(tx.error().message));
  DeletedAccount deleted;
  constexpr std::string_view failed = "Failed to delete account";
  if (auto done = delete_rows(tx->conn(), revocation, user_id, deleted); !done) {
    return std::unexpected(failure(failed, done.error().message));
  }
  // The collected ids are returned only once the commit has succeeded, so the caller does not
  // remove files whose rows still exist.
  if (auto done = tx->commit(); !done) return std::unexpected(failure(failed, done.error().message));
  return deleted;
}

}  // namespace tovik::auth
