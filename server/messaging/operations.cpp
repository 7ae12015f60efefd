/*
 * Checks, stores, changes and deletes channel messages, and tells the channel's subscribers about
 * each change once the database has accepted it. A post usually passes through require_send_access
 * and the two attach functions, which fill in a NewMessage, before store_and_announce writes it.
 * Database errors are turned into refusals with a fixed text for the user, except in
 * store_and_announce and find_message, which hand the error on for the caller to word.
 */
#include "server/messaging/operations.hpp"

#include <utility>
#include <vector>

#include "server/auth/remembered_users.hpp"
#include "server/db/permissions.hpp"
#include "server/ws/broker.hpp"
#include "shared/model/ws_server.hpp"

namespace tovik::messaging {
db::Access<db::ChannelAccess> require_send_access(const AppState& state, std::string_view channel_id,
                                                  std::string_view user_id) {
  // The membership and the permissions are read in one snapshot on one connection.
  auto conn = state.db->acquire();
  // The connection is declared before the snapshot, so the snapshot ends first and never outlives
  // the connection it reads on.
  if (!conn) return std::unexpected(database_failure(conn.error().message));
  db::ReadSnapshot snapshot(*conn);
  auto access = db::verify_channel_access(*conn, channel_id, user_id);
  if (!access) return access;
  // Access without a server id has no channel permissions to look up, so membership alone decides
  // there.
  if (const auto* server_id = access->server_id()) {
    // One computation of the channel permissions serves both checks.
    auto held = db::get_channel_permissions(*conn, user_id, *server_id, channel_id);
    if (!held) return std::unexpected(std::move(held.error()));
    // Both permissions are required: a user who holds VIEW_CHANNEL but not SEND_MESSAGES is
    // refused, and so is the reverse. The refusal is the same and does not say which one is
    // missing.
    if (!db::holds_any(*held, db::VIEW_CHANNEL) || !db::holds_any(*held, db::SEND_MESSAGES)) {
      return std::unexpected(db::missing_permission());
    }
  }
  return access;
}

std::expected<void, Refusal> attach_reply_preview(const AppState& state, NewMessage& message) {
  if (!message.reply_to_id) return {};
  auto conn = state.db->acquire();
  if (!conn) return std::unexpected(database_failure(conn.error().message));
  auto preview = read_reply_preview(*conn, *message.reply_to_id, message.channel_id);
  // Two levels of result: the outer one fails when the query fails, the inner one is empty when
  // the channel has no such message. Only the second is the sender's mistake, so only it is
  // refused as invalid. On either refusal `message` stays unchanged.
  if (!preview) return std::unexpected(database_failure(preview.error().message));
  if (!*preview) return std::unexpected(refusal(Refusal::Kind::invalid, "Reply target not found in this channel"));
  message.reply_preview = std::move(*preview);
  return {};
}

std::expected<void, Refusal> attach_remembered_author(const AppState& state, NewMessage& message) {
  auto user = auth::stored_user(state, message.author_id);
  if (!user) return std::unexpected(database_failure(user.error().message));
  if (*user) message.author = Author{std::move((*user)->display_name), std::move((*user)->avatar)};
  return {};
}

std::expected<model::Message, StoreFailure> store_and_announce(const AppState& state, const NewMessage& message,
                                                               const ExtraRows& extra) {
  // The ticket is taken last inside the transaction, once every row is written, and given its
  // broadcast once the transaction has committed; a failed commit drops it and gives its turn up.
  ws::CommitTicket ticket;
  const auto write = [&](db::Connection& conn, model::Message& record) -> db::Result<void> {
    if (extra) {
      // When the extra rows fail, the function leaves before a ticket is taken, so the failed
      // message claims no place in the broadcast order.
      if (auto written = extra(conn, record); !written) return written;
    }
    ticket = state.broker->take_commit_ticket();
    return {};
  };
  const auto announce = [&](const model::Message& record) {
    ticket.broadcast_to_channel(message.channel_id, model::ws_server::NewMessage{record});
  };
  return store_message(*state.db, message, state.clock.wall(), write, announce);
}

std::expected<model::Message, Refusal> post_message(const AppState& state, const NewMessage& message) {
  auto stored = store_and_announce(state, message);
  if (!stored) {
    // Every case must return, because the line after the switch dereferences `stored`, which is
    // valid only for a stored message. A new StoreStep therefore needs a case of its own here.
    switch (stored.error().step) {
      case StoreStep::author: return std::unexpected(database_failure(stored.error().error.message));
      case StoreStep::connection:
      case StoreStep::start:
        return std::unexpected(failure("Failed to start message transaction", stored.error().error.message));
      case StoreStep::insert:
      case StoreStep::extra:
        return std::unexpected(failure("Failed to send message", stored.error().error.message));
      case StoreStep::commit:
        return std::unexpected(failure("Failed to finalize message", stored.error().error.message));
    }
  }
  return std::move(*stored);
}

db::Result<std::optional<StoredMessageRef>> find_message(db::Pool& pool, std::string_view message_id,
                                                         std::optional<std::string_view> channel_id) {
  // With a channel given, a message that lives in another channel looks the same as one that does
  // not exist. The caller can tell three outcomes apart: a database error, an empty optional, and
  // a filled one.
  auto row = channel_id ? pool.query_optional<std::string, std::string>(
                              "SELECT author_id, channel_id FROM messages WHERE id = ? AND channel_id = ?",
                              message_id, *channel_id)
                        : pool.query_optional<std::string, std::string>(
                              "SELECT author_id, channel_id FROM messages WHERE id = ?", message_id);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::optional<StoredMessageRef>{};
  auto& [author_id, found_channel] = **row;
  return std::optional<StoredMessageRef>{StoredMessageRef{std::move(author_id), std::move(found_channel)}};
}

std::expected<Edited, Refusal> apply_edit(const AppState& state, std::string_view message_id,
                                          std::string_view channel_id, std::string_view content,
                                          std::string_view nonce) {
  // The clock is read once, so the stored text, the broadcast and the returned value all carry the
  // same edit time.
  Edited edited{state.clock.wall(), {}};
  edited.stored_text = format_stored_timestamp(edited.edited_at);
  auto changed = state.db->execute("UPDATE messages SET content = ?, nonce = ?, edited_at = ? WHERE id = ?", content,
                                   nonce, edited.stored_text, message_id);
  if (!changed) return std::unexpected(failure("Failed to edit message", changed.error().message));
  // The update count stands in for a separate existence check: zero changed rows means that no
  // message has this id. `channel_id` takes no part in the update and only selects who hears of
  // it, so it must be the message's own channel.
  if (*changed == 0) return std::unexpected(refusal(Refusal::Kind::not_found, "Message not found"));
  state.broker->broadcast_to_channel(
      channel_id, model::ws_server::MessageEdited{std::string(message_id), std::string(channel_id),
                                                  std::string(content), std::string(nonce), edited.edited_at});
  return edited;
}

bool may_delete(const AppState& state, const db::ChannelAccess& access, std::string_view channel_id,
                std::string_view user_id, std::string_view author_id) {
  // Authors are let through without a database query. Without a server only the author may delete,
  // since there is no permission to ask for.
  if (author_id == user_id) return true;
  const auto* server_id = access.server_id();
  if (!server_id) return false;
  return db::require_channel_permission(*state.db, user_id, *server_id, channel_id, db::MANAGE_MESSAGES)
      .has_value();
}

std::expected<void, Refusal> remove_message(const AppState& state, std::string_view message_id,
                                            std::string_view channel_id) {
  constexpr std::string_view failed = "Failed to delete message";
  std::vector<std::string> attachment_ids;
  {
    // The attachment ids must be read before the delete, because the attachment rows disappear
    // with the message. Reading them in the same transaction ties the list to the message that is
    // deleted.
    auto tx = db::begin_immediate(*state.db);
    if (!tx) return std::unexpected(failure(failed, tx.error().message));
    auto ids = tx->conn().query_all<std::string>("SELECT id FROM attachments WHERE message_id = ?", message_id);
    if (!ids) return std::unexpected(failure(failed, ids.error().message));
    if (auto done = tx->conn().execute("DELETE FROM messages WHERE id = ?", message_id); !done) {
      return std::unexpected(failure(failed, done.error().message));
    }
    // The ids leave the block only after a successful commit. If the commit fails, the function
    // returns with the stored bytes untouched, so attachment rows that remain still have their
    // files.
    if (auto done = tx->commit(); !done) return std::unexpected(failure(failed, done.error().message));
    attachment_ids = std::move(*ids);
  }
  // The block above has ended the transaction by now, so the file work does not hold it open.
  remove_stored_attachments(state, attachment_ids);
  state.broker->broadcast_to_channel(
      channel_id, model::ws_server::MessageDeleted{std::string(message_id), std::string(channel_id)});
  return {};
}

}  // namespace tovik::messaging
