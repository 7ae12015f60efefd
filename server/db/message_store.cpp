/*
 * Stores a message under the next number of its channel, and removes a channel's messages or the
 * whole channel, each as a run of statements on the caller's connection. Removing a channel starts
 * with removing its messages and passes on the attachment ids gathered there. The first statement
 * that fails ends the run and its error is returned, while whatever ran before it stays in the
 * caller's transaction to be rolled back.
 */
#include "server/db/message_store.hpp"

namespace tovik::db {

Result<InsertedMessage> insert_message_with_sequence(Connection& conn, std::string_view id,
                                                     std::string_view channel_id,
                                                     std::string_view author_id,
                                                     std::string_view content,
                                                     std::string_view nonce,
                                                     std::string_view created_at,
                                                     std::optional<std::string_view> reply_to_id) {
  // The number is computed by the insert itself and read back by the new row's rowid: RETURNING,
  // which stages its rows in a table of its own, made the insert three times as expensive.
  auto inserted = conn.execute(
      "INSERT INTO messages (id, channel_id, author_id, content, nonce, sequence, created_at, "
      "reply_to_id) VALUES (?, ?, ?, ?, ?, "
      "(SELECT COALESCE(MAX(sequence), 0) + 1 FROM messages WHERE channel_id = ?), ?, ?)",
      id, channel_id, author_id, content, nonce, channel_id, created_at, reply_to_id);
  if (!inserted) return std::unexpected(std::move(inserted.error()));
  // Must follow the insert directly on the same connection, since another insert in between would
  // change the last rowid.
  auto sequence =
      conn.query_one<std::int64_t>("SELECT sequence FROM messages WHERE rowid = ?", conn.last_insert_rowid());
  if (!sequence) return std::unexpected(std::move(sequence.error()));
  return InsertedMessage{std::string(id), *sequence};
}

namespace {

// The numbered ?1 lets one bound value serve both places. The second half catches rows tied to the
// channel only through their message.
constexpr std::string_view kOfChannel =
    " WHERE channel_id = ?1 OR message_id IN (SELECT id FROM messages WHERE channel_id = ?1)";

Result<void> delete_of_channel(Connection& conn, std::string_view table,
                               std::string_view channel_id) {
  // A table name cannot be a bound parameter, so it is joined into the text; callers pass only
  // fixed literals.
  const std::string sql = "DELETE FROM " + std::string(table) + std::string(kOfChannel);
  auto deleted = conn.execute(sql, channel_id);
  if (!deleted) return std::unexpected(std::move(deleted.error()));
  return {};
}

}  // namespace

Result<std::vector<std::string>> cascade_delete_messages_for_channel(Connection& conn,
                                                                     std::string_view channel_id) {
  // Read before the deletions below, which remove the rows that hold these ids.
  auto attachment_ids = conn.query_all<std::string>(
      "SELECT DISTINCT id FROM attachments" + std::string(kOfChannel), channel_id);
  if (!attachment_ids) return std::unexpected(std::move(attachment_ids.error()));
  for (std::string_view table : {"pinned_messages", "reactions", "attachments"}) {
    if (auto deleted = delete_of_channel(conn, table, channel_id); !deleted) {
      return std::unexpected(std::move(deleted.error()));
    }
  }
  // Messages go last, because kOfChannel finds dependent rows through this table; with the
  // messages gone its subquery would match nothing.
  if (auto deleted = conn.execute("DELETE FROM messages WHERE channel_id = ?", channel_id);
      !deleted) {
    return std::unexpected(std::move(deleted.error()));
  }
  return attachment_ids;
}

Result<std::vector<std::string>> cascade_delete_channel(Connection& conn,
                                                        std::string_view channel_id) {
  auto attachment_ids = cascade_delete_messages_for_channel(conn, channel_id);
  if (!attachment_ids) return attachment_ids;
  // The channel's own row goes after the rows that refer to it by channel_id.
  for (std::string_view sql : {"DELETE FROM voice_states WHERE channel_id = ?",
                               "DELETE FROM channel_overrides WHERE channel_id = ?",
                               "DELETE FROM channels WHERE id = ?"}) {
    if (auto deleted = conn.execute(sql, channel_id); !deleted) {
      return std::unexpected(std::move(deleted.error()));
    }
  }
  return attachment_ids;
}

}  // namespace tovik::db
