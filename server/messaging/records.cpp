#include "server/messaging/records.hpp"

#include <algorithm>
#include <unordered_map>
#include <utility>

#include <fmt/core.h>

#include "server/base/log.hpp"
#include "server/db/rows.hpp"
#include "server/db/message_store.hpp"
#include "server/base/storage.hpp"
#include "server/messaging/polls.hpp"
#include "server/messaging/reactions.hpp"
#include "shared/ids.hpp"
#include "shared/time.hpp"

namespace tovik::messaging {

namespace {

// The positions a lookup covers: `only`, or every record.
std::vector<std::size_t> covered(const std::vector<model::Message>& records, const Selection* only) {
  if (only) return *only;
  std::vector<std::size_t> all(records.size());
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
  return all;
}

// Runs `sql_before_list` + "(?,?,...)" + `sql_after_list` with the ids of the covered records and
// calls `on_row(position, row)` for every row whose first column is one of those ids.
template <class OnRow>
db::Result<void> for_each_row(db::Connection& conn, std::string_view sql_before_list, std::string_view sql_after_list,
                              const std::vector<model::Message>& records, const std::vector<std::size_t>& positions,
                              OnRow&& on_row) {
  if (positions.empty()) return {};
  std::string sql(sql_before_list);
  sql += "(" + db::placeholders(positions.size()) + ")";
  sql += sql_after_list;
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  std::unordered_map<std::string_view, std::size_t> index;
  index.reserve(positions.size());
  for (std::size_t i = 0; i < positions.size(); ++i) {
    const auto& id = records[positions[i]].id;
    index.emplace(id, positions[i]);
    if (auto bound = stmt->bind(static_cast<int>(i) + 1, id); !bound) return bound;
  }
  while (true) {
    auto more = stmt->step();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return {};
    const auto found = index.find(stmt->get<std::string>(0));
    if (found != index.end()) on_row(found->second, *stmt);
  }
}

}  // namespace

db::Result<void> load_attachments(db::Connection& conn, std::vector<model::Message>& records, const Selection* only) {
  const auto positions = covered(records, only);
  std::vector<std::vector<model::Attachment>> groups(records.size());
  auto read = for_each_row(
      conn,
      "SELECT message_id, id, filename, content_type, size, width, height, encrypted FROM attachments "
      "WHERE message_id IN ",
      "", records, positions, [&](std::size_t at, const db::Statement& row) {
        groups[at].push_back(model::Attachment{row.get<std::string>(1), row.get<std::string>(2),
                                               row.get<std::string>(3), row.get<std::int64_t>(4),
                                               row.get<std::optional<std::int32_t>>(5),
                                               row.get<std::optional<std::int32_t>>(6), row.get<bool>(7)});
      });
  if (!read) return read;
  for (const std::size_t at : positions) records[at].attachments = std::move(groups[at]);
  return {};
}

db::Result<void> load_reactions(db::Connection& conn, std::vector<model::Message>& records, const Selection* only) {
  const auto positions = covered(records, only);
  std::vector<std::vector<ReactionPair>> groups(records.size());
  auto read = for_each_row(conn, "SELECT message_id, emoji, user_id FROM reactions WHERE message_id IN ",
                           " ORDER BY created_at", records, positions,
                           [&](std::size_t at, const db::Statement& row) {
                             groups[at].emplace_back(row.get<std::string>(1), row.get<std::string>(2));
                           });
  if (!read) return read;
  for (const std::size_t at : positions) {
    if (!groups[at].empty()) records[at].reactions = aggregate_reactions(std::move(groups[at]));
  }
  return {};
}

db::Result<void> load_polls(db::Connection& conn, std::string_view viewer_id, std::vector<model::Message>& records,
                            const Selection* only) {
  for (const std::size_t at : covered(records, only)) {
    auto poll = build_poll_data(conn, records[at].id, viewer_id);
    if (!poll) return std::unexpected(std::move(poll.error()));
    if (*poll) records[at].poll = std::move(**poll);
  }
  return {};
}

std::int64_t page_size(std::optional<std::int64_t> limit) {
  if (!limit) return default_page_size;
  return std::clamp<std::int64_t>(*limit, 1, max_page_size);
}

db::Result<std::vector<model::Message>> load_history_page(db::Connection& conn, std::string_view channel_id,
                                                          std::string_view viewer_id,
                                                          std::optional<std::int64_t> before,
                                                          std::int64_t size) {
  std::string sql(db::message_row_select);
  sql += before ? "WHERE m.channel_id = ? AND m.sequence < ? ORDER BY m.sequence DESC LIMIT ?"
                : "WHERE m.channel_id = ? ORDER BY m.sequence DESC LIMIT ?";
  auto stmt = before ? conn.query(sql, channel_id, *before, size) : conn.query(sql, channel_id, size);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  std::vector<model::Message> page;
  std::vector<db::StoredDetails> details;
  page.reserve(static_cast<std::size_t>(size));
  while (true) {
    auto more = stmt->step();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    page.push_back(db::message_from_row(*stmt));
    details.push_back(db::details_from_row(*stmt));
  }
  std::ranges::reverse(page);
  std::ranges::reverse(details);

  // Only the messages that have a kind of detail are looked up for it.
  Selection with_attachments, with_reactions, with_poll;
  for (std::size_t i = 0; i < page.size(); ++i) {
    if (details[i].attachments) with_attachments.push_back(i);
    if (details[i].reactions) with_reactions.push_back(i);
    if (details[i].poll) with_poll.push_back(i);
  }
  if (auto done = load_attachments(conn, page, &with_attachments); !done) return std::unexpected(std::move(done.error()));
  if (auto done = load_reactions(conn, page, &with_reactions); !done) return std::unexpected(std::move(done.error()));
  if (auto done = load_polls(conn, viewer_id, page, &with_poll); !done) return std::unexpected(std::move(done.error()));
  return page;
}

db::Result<Author> read_author(db::Connection& conn, std::string_view user_id) {
  auto row = conn.query_one<std::string, std::optional<std::string>>(
      "SELECT display_name, avatar FROM users WHERE id = ?", user_id);
  if (!row) return std::unexpected(std::move(row.error()));
  auto& [name, avatar] = *row;
  return Author{std::move(name), std::move(avatar)};
}

db::Result<std::optional<model::ReplyPreview>> read_reply_preview(db::Connection& conn,
                                                                  std::string_view reply_to_id,
                                                                  std::string_view channel_id) {
  auto row = conn.query_optional<std::string, std::string, std::string, std::string>(
      "SELECT m.author_id, u.display_name, m.content, m.nonce FROM messages m JOIN users u ON m.author_id = u.id "
      "WHERE m.id = ? AND m.channel_id = ?",
      reply_to_id, channel_id);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::optional<model::ReplyPreview>{};
  auto& [author_id, author_name, content, nonce] = **row;
  return std::optional<model::ReplyPreview>{model::ReplyPreview{std::string(reply_to_id), std::move(author_id),
                                                                std::move(author_name), std::move(content),
                                                                std::move(nonce)}};
}

std::expected<model::Message, StoreFailure> store_message(db::Pool& pool, const NewMessage& message,
                                                          const ExtraRows& extra) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(StoreFailure{StoreStep::connection, std::move(conn.error())});
  auto author = read_author(*conn, message.author_id);
  if (!author) return std::unexpected(StoreFailure{StoreStep::author, std::move(author.error())});

  model::Message record;
  record.id = new_id();
  record.channel_id = message.channel_id;
  record.author_id = message.author_id;
  record.author_name = std::move(author->display_name);
  record.author_avatar = std::move(author->avatar);
  record.content = message.content;
  record.nonce = message.nonce;
  record.created_at = now();
  record.reply_to_id = message.reply_to_id;
  record.reply_preview = message.reply_preview;

  auto tx = db::begin_immediate(*conn);
  if (!tx) return std::unexpected(StoreFailure{StoreStep::start, std::move(tx.error())});
  const std::optional<std::string_view> reply_to =
      message.reply_to_id ? std::optional<std::string_view>(*message.reply_to_id) : std::nullopt;
  auto inserted = db::insert_message_with_sequence(*conn, record.id, record.channel_id, record.author_id,
                                                   record.content, record.nonce,
                                                   format_stored_timestamp(record.created_at), reply_to);
  if (!inserted) return std::unexpected(StoreFailure{StoreStep::insert, std::move(inserted.error())});
  record.sequence = inserted->sequence;
  if (extra) {
    if (auto written = extra(*conn, record); !written) {
      return std::unexpected(StoreFailure{StoreStep::extra, std::move(written.error())});
    }
  }
  if (auto committed = tx->commit(); !committed) {
    return std::unexpected(StoreFailure{StoreStep::commit, std::move(committed.error())});
  }
  return record;
}

void remove_stored_attachments(const AppState& state, const std::vector<std::string>& attachment_ids) {
  for (const auto& id : attachment_ids) {
    if (state.storage) {
      if (auto deleted = state.storage->delete_attachment(id); !deleted) {
        log::line("failed to delete stored attachment {}: {}", id, deleted.error());
      }
    }
    if (auto removed = uploads::remove_file(state.uploads_dir, id); !removed) {
      log::line("failed to remove attachment file {}: {}", id, removed.error());
    }
  }
}

}  // namespace tovik::messaging
