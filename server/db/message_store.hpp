#pragma once

// Storing and removing messages: the insert with the channel's next sequence and the cascades that
// remove a channel's messages or the channel itself. They run on the connection of the caller's open
// transaction and never commit on their own:
//
//   auto tx = db::begin_immediate(*state.db);
//   if (!tx) return database_error();
//   auto msg = db::insert_message_with_sequence(tx->conn(), id, channel_id, author_id, content,
//                                               nonce, created_at, reply_to_id);
//   if (!msg) return database_error();          // dropping tx rolls back
//   ... further rows of the same change on tx->conn() ...
//   if (!tx->commit()) return database_error();

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/db/pool.hpp"

namespace tovik::db {

struct InsertedMessage {
  std::string id;
  std::int64_t sequence = 0;
};

// Inserts a message with one more than the channel's current largest sequence (1 for the first).
// Call it inside a transaction from begin_immediate so the number is computed under the write lock.
Result<InsertedMessage> insert_message_with_sequence(Connection& conn, std::string_view id,
                                                     std::string_view channel_id,
                                                     std::string_view author_id,
                                                     std::string_view content,
                                                     std::string_view nonce,
                                                     std::string_view created_at,
                                                     std::optional<std::string_view> reply_to_id);

// Deletes the channel's messages with their pins, reactions and attachments (polls and votes go by
// cascade). Gives the ids of the deleted attachments, so the caller can remove their stored bytes
// after committing.
Result<std::vector<std::string>> cascade_delete_messages_for_channel(Connection& conn,
                                                                     std::string_view channel_id);

// As above, then the channel's voice states, permission overrides and the channel row itself.
Result<std::vector<std::string>> cascade_delete_channel(Connection& conn,
                                                        std::string_view channel_id);

}  // namespace tovik::db
