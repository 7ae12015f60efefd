/*
 * Turns database rows into model records. Each column list or SELECT is paired with a reader that
 * fetches columns by number, so a change in the order of one must be made in the other too. Stored
 * timestamps go through parse_dt or, where a missing value is allowed, mostly through readers that
 * keep it empty. Only find_server runs a query itself; the other readers expect a statement
 * already stepped to a row.
 */
#include "server/db/rows.hpp"

#include <optional>
#include <utility>

#include "shared/model/enums.hpp"

namespace tovik::db {
namespace {

// NULL and text that does not parse both give nullopt here, whereas parse_dt turns unparsable text
// into the epoch.
std::optional<Timestamp> read_optional_timestamp(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return parse_timestamp(*text);
}

// Reads columns 10 to 14 of message_row_select. The left joins give NULLs when the replied-to
// message or its author is not found, and one NULL among the five is enough to drop the whole
// preview.
std::optional<model::ReplyPreview> reply_preview_from_row(const Statement& row) {
  auto reply_to_id = row.get<std::optional<std::string>>(10);
  auto author_id = row.get<std::optional<std::string>>(11);
  auto author_name = row.get<std::optional<std::string>>(12);
  auto content = row.get<std::optional<std::string>>(13);
  auto nonce = row.get<std::optional<std::string>>(14);
  if (!reply_to_id || !author_id || !author_name || !content || !nonce) return std::nullopt;
  return model::ReplyPreview{std::move(*reply_to_id), std::move(*author_id), std::move(*author_name),
                             std::move(*content), std::move(*nonce)};
}

}  // namespace

Timestamp parse_dt(std::string_view text) { return parse_timestamp(text).value_or(Timestamp{}); }

// The mask's placeholder stands in the select list, so it binds before the values of a WHERE
// clause. An override with allow 4 and deny 1 combines to 5, and a mask of 4 then gives true.
const std::string_view channel_columns =
    "c.id, c.server_id, c.name, c.topic, c.category_id, c.created_at, c.channel_type, c.position, "
    "EXISTS (SELECT 1 FROM channel_overrides o WHERE o.channel_id = c.id AND ((o.allow | o.deny) & ?) != 0)";

// MAX over no rows is NULL, which COALESCE turns into 0 so that the reader can take a plain
// integer.
const std::string_view channel_last_sequence_column =
    "(SELECT COALESCE(MAX(m.sequence), 0) FROM messages m WHERE m.channel_id = c.id)";

model::Channel channel_from_row(const Statement& row) {
  model::Channel channel;
  channel.id = row.get<std::string>(0);
  channel.server_id = row.get<std::string>(1);
  channel.name = row.get<std::string>(2);
  channel.topic = row.get<std::optional<std::string>>(3);
  channel.category_id = row.get<std::optional<std::string>>(4);
  channel.created_at = parse_dt(row.get<std::string>(5));
  // Anything but "voice" reads as a text channel.
  channel.channel_type = model::from_wire<model::ChannelType>(row.get<std::string>(6)).value_or(model::ChannelType::text);
  channel.position = row.get<std::int32_t>(7);
  channel.is_private = row.get<bool>(8);
  return channel;
}

// channel_columns fills columns 0 to 8, so the sequence must be selected directly after it to land
// at 9.
model::Channel listed_channel_from_row(const Statement& row) {
  model::Channel channel = channel_from_row(row);
  channel.last_sequence = row.get<std::int64_t>(9);
  return channel;
}

// The author's join is an inner one, so a message without a matching user yields no row. The
// trailing space lets a WHERE clause be appended directly.
const std::string_view message_row_select =
    "SELECT m.id, m.channel_id, m.author_id, u.display_name, u.avatar, m.content, m.nonce, m.sequence, "
    "m.created_at, m.edited_at, m.reply_to_id, rm.author_id, ru.display_name, rm.content, rm.nonce, "
    "m.is_system "
    "FROM messages m JOIN users u ON m.author_id = u.id "
    "LEFT JOIN messages rm ON m.reply_to_id = rm.id "
    "LEFT JOIN users ru ON rm.author_id = ru.id ";

const std::string_view message_plain_select =
    "SELECT m.id, m.channel_id, m.author_id, m.content, m.nonce, m.sequence, m.created_at, m.edited_at, "
    "m.reply_to_id, m.is_system, m.details "
    "FROM messages m ";

model::Message message_from_row(const Statement& row) {
  model::Message message;
  message.id = row.get<std::string>(0);
  message.channel_id = row.get<std::string>(1);
  message.author_id = row.get<std::string>(2);
  message.author_name = row.get<std::string>(3);
  message.author_avatar = row.get<std::optional<std::string>>(4);
  message.content = row.get<std::string>(5);
  message.nonce = row.get<std::string>(6);
  message.sequence = row.get<std::int64_t>(7);
  message.created_at = parse_dt(row.get<std::string>(8));
  message.edited_at = read_optional_timestamp(row.get<std::optional<std::string>>(9));
  message.reply_to_id = row.get<std::optional<std::string>>(10);
  // The message keeps its reply_to_id even when no preview can be built.
  message.reply_preview = reply_preview_from_row(row);
  message.is_system = row.get<bool>(15);
  return message;
}

// The two nullable columns are assigned only when they hold a value, so a reused record would keep
// its old edited_at or reply_to_id. That is why the caller passes a default one.
MessageDetails read_plain_message(const Statement& row, model::Message& message) {
  message.id = row.column_text_view(0);
  message.channel_id = row.column_text_view(1);
  message.author_id = row.column_text_view(2);
  message.content = row.column_text_view(3);
  message.nonce = row.column_text_view(4);
  message.sequence = row.column_int64(5);
  message.created_at = parse_dt(row.column_text_view(6));
  if (!row.is_null(7)) message.edited_at = parse_timestamp(row.column_text_view(7));
  if (!row.is_null(8)) message.reply_to_id.emplace(row.column_text_view(8));
  message.is_system = row.get<bool>(9);
  return row.column_int64(10);
}

// Reserves two characters per value, one more than needed: a count of 3 gives "?,?,?", five
// characters. A count of 0 gives an empty string.
std::string placeholders(std::size_t count) {
  std::string out;
  out.reserve(count * 2);
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out.push_back(',');
    out.push_back('?');
  }
  return out;
}

// These names carry no table alias, so a query that joins another table with a column such as id
// or name would make them ambiguous.
const std::string_view event_columns =
    "id, server_id, creator_id, name, description, location_type, channel_id, location, starts_at, "
    "ends_at, status, cover_image, created_at";

model::ScheduledEvent event_from_row(const Statement& row) {
  model::ScheduledEvent event;
  event.id = row.get<std::string>(0);
  event.server_id = row.get<std::string>(1);
  event.creator_id = row.get<std::string>(2);
  event.name = row.get<std::string>(3);
  event.description = row.get<std::optional<std::string>>(4);
  event.location_type = row.get<std::string>(5);
  event.channel_id = row.get<std::optional<std::string>>(6);
  event.location = row.get<std::optional<std::string>>(7);
  event.starts_at = parse_dt(row.get<std::string>(8));
  // NULL leaves ends_at unset, but stored text that does not parse becomes the epoch, unlike a
  // message's edited_at.
  if (auto ends_at = row.get<std::optional<std::string>>(9)) event.ends_at = parse_dt(*ends_at);
  event.status = row.get<std::string>(10);
  event.cover_image = row.get<std::optional<std::string>>(11);
  event.created_at = parse_dt(row.get<std::string>(12));
  event.interested_count = 0;
  event.im_interested = false;
  return event;
}

const std::string_view server_columns =
    "s.id, s.name, s.owner_id, s.icon, s.encryption_key, s.created_at, s.afk_channel_id, s.afk_timeout, "
    "s.patch_notes_channel_id, s.events_enabled";

model::Server server_from_row(const Statement& row) {
  model::Server server;
  server.id = row.get<std::string>(0);
  server.name = row.get<std::string>(1);
  server.owner_id = row.get<std::string>(2);
  server.icon = row.get<std::optional<std::string>>(3);
  server.encryption_key = row.get<std::optional<std::string>>(4);
  if (server.encryption_key && server.encryption_key->empty()) server.encryption_key.reset();
  server.created_at = parse_dt(row.get<std::string>(5));
  server.afk_channel_id = row.get<std::optional<std::string>>(6);
  server.afk_timeout = row.get<std::string>(7);
  server.patch_notes_channel_id = row.get<std::optional<std::string>>(8);
  server.events_enabled = row.get<bool>(9);
  return server;
}

// Three outcomes reach the caller: an error from acquiring, preparing or stepping, an empty
// optional when no row matches, or the record. The reader copies text into the record's own
// strings, so the result does not depend on the statement or connection, which both end with this
// call.
Result<std::optional<model::Server>> find_server(Pool& pool, std::string_view server_id) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(std::move(conn.error()));
  auto stmt = conn->query("SELECT " + std::string(server_columns) + " FROM servers s WHERE s.id = ?", server_id);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  auto found = stmt->step();
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return std::optional<model::Server>{};
  return server_from_row(*stmt);
}

}  // namespace tovik::db
