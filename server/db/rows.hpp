#pragma once

// One column list and one row reader per record, so every query that builds a record reads the
// same columns the same way:
//
//   auto stmt = conn.query("SELECT " + std::string(db::channel_columns) + " FROM channels c WHERE c.id = ?",
//                          db::VIEW_CHANNEL, channel_id);           // the mask of is_private binds first
//   if (stmt && *stmt->step()) channel = db::channel_from_row(*stmt);
//
// Stored timestamps are read with parse_dt.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "server/db/pool.hpp"
#include "shared/json/writer.hpp"
#include "shared/model/channels.hpp"
#include "shared/model/community.hpp"
#include "shared/model/messages.hpp"
#include "shared/model/servers.hpp"
#include "shared/time.hpp"

namespace tovik::db {

// Reads a stored RFC 3339 date-time with any UTC offset; text that is not one gives
// 1970-01-01T00:00:00Z. Never fails.
Timestamp parse_dt(std::string_view text);

// "?,?,?" with one placeholder per value, for "IN (...)" lists.
std::string placeholders(std::size_t count);

// Ids as a JSON array, for json_each(?): one bound value for the whole list, so a lookup is one
// cached statement whatever the list's length, driven by the ids without building a temporary
// table of them the way an IN list does.
//
//   db::JsonIdList ids;
//   for (const auto& record : page) ids.add(record.id);
//   conn.query("SELECT l.key, r.emoji FROM json_each(?1) l CROSS JOIN reactions r ON r.message_id = l.value",
//              ids.json());
class JsonIdList {
 public:
  JsonIdList() { writer_.begin_array(); }
  JsonIdList(const JsonIdList&) = delete;  // the writer points into this list's text
  JsonIdList& operator=(const JsonIdList&) = delete;
  void add(std::string_view id) {
    writer_.string(id);
    ++size_;
  }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // The array; the list takes no more ids afterwards.
  const std::string& json() {
    if (!closed_) writer_.end_array();
    closed_ = true;
    return text_;
  }

 private:
  std::string text_;
  json::Writer writer_{text_};
  std::size_t size_ = 0;
  bool closed_ = false;
};

// ---- Channels (table alias c) ----

// id, server_id, name, topic, category_id, created_at, channel_type, position, and is_private:
// whether any override of the channel allows or denies a bit of the mask bound at its placeholder
// (bind VIEW_CHANNEL).
extern const std::string_view channel_columns;
// The channel's largest message sequence (0 for none), read after channel_columns by channel lists.
extern const std::string_view channel_last_sequence_column;
// The record from the columns of channel_columns; last_sequence stays 0.
model::Channel channel_from_row(const Statement& row);
// channel_from_row, then last_sequence from channel_last_sequence_column right after them.
model::Channel listed_channel_from_row(const Statement& row);

// ---- Messages ----

// Which of the tables beside a message hold rows of it: messages.details, kept by triggers on
// attachments, reactions, pinned_messages and polls (schema.cpp) through every insert, delete and
// cascade. A clear bit means the table holds no row of the message, so a lookup can pass it by.
using MessageDetails = std::int64_t;
namespace message_details {
inline constexpr MessageDetails attachments = 1;
inline constexpr MessageDetails reactions = 2;
inline constexpr MessageDetails pin = 4;  // in any channel
inline constexpr MessageDetails poll = 8;
}  // namespace message_details

// The message row query without its filter: m.id, m.channel_id, m.author_id, u.display_name,
// u.avatar, m.content, m.nonce, m.sequence, m.created_at, m.edited_at, m.reply_to_id, rm.author_id,
// ru.display_name, rm.content, rm.nonce, m.is_system (the author joined, the replied-to message and
// its author left-joined). Append a WHERE clause.
extern const std::string_view message_row_select;
// The message's own columns without the joins: m.id, m.channel_id, m.author_id, m.content, m.nonce,
// m.sequence, m.created_at, m.edited_at, m.reply_to_id, m.is_system, m.details, for a reader that
// fills in the authors, replied-to messages and details for a whole page at once (the history page).
// Append a WHERE clause.
extern const std::string_view message_plain_select;

// One row of message_row_select as a record: no pin, empty attachments and reactions, no poll.
model::Message message_from_row(const Statement& row);
// One row of message_plain_select into `message`, a default record: no author name or avatar, no
// reply preview, no pin, empty attachments and reactions, no poll. Gives the row's details.
MessageDetails read_plain_message(const Statement& row, model::Message& message);

// ---- Scheduled events ----

// id, server_id, creator_id, name, description, location_type, channel_id, location, starts_at,
// ends_at, status, cover_image, created_at.
extern const std::string_view event_columns;
// The record from event_columns; interested_count 0 and im_interested false, for the caller to set.
model::ScheduledEvent event_from_row(const Statement& row);

// ---- Servers (table alias s) ----

// id, name, owner_id, icon, encryption_key, created_at, afk_channel_id, afk_timeout,
// patch_notes_channel_id, events_enabled.
extern const std::string_view server_columns;
// The record from server_columns; a stored empty key reads as no key.
model::Server server_from_row(const Statement& row);
// The server with that id; nullopt when there is none.
Result<std::optional<model::Server>> find_server(Pool& pool, std::string_view server_id);

}  // namespace tovik::db
