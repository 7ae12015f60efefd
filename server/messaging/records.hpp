#pragma once

// Message records: assembling them from stored rows (history, pins), completing them with their
// attachments, reactions, pin and poll, and storing a new message with the channel's next sequence.
// Shared by the message operations, the HTTP message, poll and upload routes and the gateway.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/base/app_state.hpp"
#include "server/db/pool.hpp"
#include "shared/model/messages.hpp"

namespace tovik::messaging {

inline constexpr std::size_t max_content_bytes = 12000;
inline constexpr std::string_view content_too_long_text = "Message content exceeds 12000 bytes";

// Longer than 12000 bytes of UTF-8 (bytes, not characters).
inline bool content_too_long(std::string_view content) { return content.size() > max_content_bytes; }

// Lookups that complete records in place, one statement each over every record's id (bound as one
// list; the pin lookup binds the channel's id too). The poll lookup finds which records carry a poll
// in one statement, then reads each poll as `viewer_id` sees it. A failed lookup is an error: a list
// is never answered with details silently missing.
db::Result<void> load_attachments(db::Connection& conn, std::vector<model::Message>& records);
db::Result<void> load_reactions(db::Connection& conn, std::vector<model::Message>& records);
db::Result<void> load_pins(db::Connection& conn, std::string_view channel_id, std::vector<model::Message>& records);
db::Result<void> load_polls(db::Connection& conn, std::string_view viewer_id, std::vector<model::Message>& records);

// History paging: 50 without a limit, otherwise the limit clamped to 1..100.
inline constexpr std::int64_t default_page_size = 50;
inline constexpr std::int64_t max_page_size = 100;
std::int64_t page_size(std::optional<std::int64_t> limit);

// The page of the channel's messages before the sequence `before` (the newest without it), oldest
// first and complete with their details as `viewer_id` sees them, all read in one snapshot. The
// details are looked up in one statement, in only the tables that each message's record of its
// details (db::MessageDetails) names.
db::Result<std::vector<model::Message>> load_history_page(db::Connection& conn, std::string_view channel_id,
                                                          std::string_view viewer_id,
                                                          std::optional<std::int64_t> before,
                                                          std::int64_t size);

// ---- New messages ----

struct Author {
  std::string display_name;
  std::optional<std::string> avatar;
};
db::Result<Author> read_author(db::Connection& conn, std::string_view user_id);

// The preview of the message `reply_to_id` when it belongs to `channel_id`; nothing otherwise.
db::Result<std::optional<model::ReplyPreview>> read_reply_preview(db::Connection& conn,
                                                                  std::string_view reply_to_id,
                                                                  std::string_view channel_id);

struct NewMessage {
  std::string channel_id;
  std::string author_id;
  std::string content;
  std::string nonce;
  std::optional<std::string> reply_to_id{};
  std::optional<model::ReplyPreview> reply_preview{};
  // The author's name and avatar when the caller has them already
  // (messaging::attach_remembered_author); store_message reads them otherwise.
  std::optional<Author> author{};
};

// Which step of store_message failed; callers name the failure in their own words.
enum class StoreStep { connection, author, start, insert, extra, commit };
struct StoreFailure {
  StoreStep step;
  db::Error error;
};

// Further rows of the same change (a poll, an attachment), written on the transaction's connection
// after the message row. The record may be completed here (its poll, its attachments).
using ExtraRows = std::function<db::Result<void>(db::Connection& conn, model::Message& record)>;

// What follows the commit of a stored record, before store_message returns: its announcement, run
// on the committing thread in commit order (Pool::write_batched). Writes nothing.
using AfterCommit = std::function<void(const model::Message& record)>;

// Reads the author (unless the message carries it), then inserts the message with the channel's
// next sequence together with `extra` under its own savepoint of a write transaction shared with
// the stores waiting at the same time (the pool's group commit), runs `after_commit` once that
// transaction has committed, and returns. Everything the record needs is read before the commit,
// so a stored message always has its complete record; it was created at `created_at`. `start` is
// a transaction that could not begin, `commit` one that could not commit. Routes call
// messaging::store_and_announce (operations.hpp), which announces the message in commit order.
std::expected<model::Message, StoreFailure> store_message(db::Pool& pool, const NewMessage& message,
                                                          Timestamp created_at, const ExtraRows& extra = {},
                                                          const AfterCommit& after_commit = {});

// Removes the stored bytes of deleted attachments: the object in object storage when configured,
// then the file of that id in the uploads folder. Run after the commit; failures are only logged.
void remove_stored_attachments(const AppState& state, const std::vector<std::string>& attachment_ids);

}  // namespace tovik::messaging
