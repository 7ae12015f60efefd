#include "server/messaging/records.hpp"

#include <algorithm>
#include <array>
#include <tuple>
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

std::string id_array(const std::vector<model::Message>& records) {
  db::JsonIdList ids;
  for (const auto& record : records) ids.add(record.id);
  return ids.json();
}

// Steps through the rows of `stmt` (a statement that may have failed to prepare), calling
// `on_row(row)` for each.
template <class OnRow>
db::Result<void> each_row(db::Result<db::Statement> stmt, OnRow&& on_row) {
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  while (true) {
    auto more = stmt->step();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return {};
    on_row(*stmt);
  }
}

// Runs `sql` with a JSON id list of `count` ids bound to ?1 (and `channel_id`, when given, to ?2),
// calling `on_row(position, row)` for every row; the first column is json_each's key, the id's
// position in the list.
template <class OnRow>
db::Result<void> for_each_row(db::Connection& conn, std::string_view sql, std::size_t count, const std::string& ids,
                              std::optional<std::string_view> channel_id, OnRow&& on_row) {
  if (count == 0) return {};
  return each_row(channel_id ? conn.query(sql, ids, *channel_id) : conn.query(sql, ids), [&](const db::Statement& row) {
    const auto position = row.get<std::int64_t>(0);
    if (position >= 0 && static_cast<std::size_t>(position) < count) on_row(static_cast<std::size_t>(position), row);
  });
}

// An attachment from the seven columns starting at `first`: id, filename, content_type, size, width,
// height, encrypted.
model::Attachment attachment_from_row(const db::Statement& row, int first) {
  return model::Attachment{row.get<std::string>(first), row.get<std::string>(first + 1),
                           row.get<std::string>(first + 2), row.get<std::int64_t>(first + 3),
                           row.get<std::optional<std::int32_t>>(first + 4),
                           row.get<std::optional<std::int32_t>>(first + 5), row.get<bool>(first + 6)};
}

// A pin from the two columns starting at `first`: pinned_at, pinned_by.
void pin_from_row(const db::Statement& row, int first, model::Message& record) {
  record.pinned_at = parse_timestamp(row.column_text_view(first));
  record.pinned_by = row.get<std::string>(first + 1);
}

// The lookups name json_each first and join with CROSS JOIN, which keeps the id list as the outer
// loop (one index search per id) instead of letting the planner scan a channel's rows. Each search
// goes by the message id alone (a unary + keeps other columns out of the index choice): one text
// column compares on SQLite's fast path, a key of two columns does not.
db::Result<void> read_attachments(db::Connection& conn, std::vector<model::Message>& records, const std::string& ids) {
  std::vector<std::vector<model::Attachment>> groups(records.size());
  auto read = for_each_row(
      conn,
      "SELECT page.key, a.id, a.filename, a.content_type, a.size, a.width, a.height, a.encrypted "
      "FROM json_each(?1) page CROSS JOIN attachments a ON a.message_id = page.value",
      records.size(), ids, std::nullopt,
      [&](std::size_t at, const db::Statement& row) { groups[at].push_back(attachment_from_row(row, 1)); });
  if (!read) return read;
  for (std::size_t at = 0; at < records.size(); ++at) records[at].attachments = std::move(groups[at]);
  return {};
}

// One stored reaction with what orders it among its message's reactions.
struct StoredReaction {
  std::string created_at;
  std::int64_t rowid;
  ReactionPair pair;
};

// A reaction from the four columns starting at `first`: created_at, rowid, emoji, user_id.
StoredReaction reaction_from_row(const db::Statement& row, int first) {
  return StoredReaction{row.get<std::string>(first), row.get<std::int64_t>(first + 1),
                        ReactionPair{row.get<std::string>(first + 2), row.get<std::string>(first + 3)}};
}

// Each record's reactions in creation order, ties in the order they were stored.
void give_reactions(std::vector<model::Message>& records, std::vector<std::vector<StoredReaction>>& groups) {
  for (std::size_t at = 0; at < records.size(); ++at) {
    auto& group = groups[at];
    if (group.empty()) continue;
    std::ranges::sort(group, [](const StoredReaction& a, const StoredReaction& b) {
      return std::tie(a.created_at, a.rowid) < std::tie(b.created_at, b.rowid);
    });
    std::vector<ReactionPair> pairs;
    pairs.reserve(group.size());
    for (auto& reaction : group) pairs.push_back(std::move(reaction.pair));
    records[at].reactions = aggregate_reactions(std::move(pairs));
  }
}

db::Result<void> read_reactions(db::Connection& conn, std::vector<model::Message>& records, const std::string& ids) {
  std::vector<std::vector<StoredReaction>> groups(records.size());
  auto read = for_each_row(
      conn,
      "SELECT page.key, r.created_at, r.rowid, r.emoji, r.user_id "
      "FROM json_each(?1) page CROSS JOIN reactions r ON r.message_id = page.value",
      records.size(), ids, std::nullopt,
      [&](std::size_t at, const db::Statement& row) { groups[at].push_back(reaction_from_row(row, 1)); });
  if (!read) return read;
  give_reactions(records, groups);
  return {};
}

db::Result<void> read_pins(db::Connection& conn, std::string_view channel_id, std::vector<model::Message>& records,
                           const std::string& ids) {
  return for_each_row(conn,
                      "SELECT page.key, p.pinned_at, p.pinned_by "
                      "FROM json_each(?1) page CROSS JOIN pinned_messages p "
                      "ON p.message_id = page.value AND +p.channel_id = ?2",
                      records.size(), ids, channel_id,
                      [&](std::size_t at, const db::Statement& row) { pin_from_row(row, 1, records[at]); });
}

// The polls of the records at `with_poll` (positions in any order), each as `viewer_id` sees it, in
// list order.
db::Result<void> read_found_polls(db::Connection& conn, std::string_view viewer_id,
                                  std::vector<model::Message>& records, std::vector<std::size_t> with_poll) {
  std::ranges::sort(with_poll);
  for (const std::size_t at : with_poll) {
    auto poll = build_poll_data(conn, records[at].id, viewer_id);
    if (!poll) return std::unexpected(std::move(poll.error()));
    if (*poll) records[at].poll = std::move(**poll);
  }
  return {};
}

// Which records carry a poll in one statement, then each poll as `viewer_id` sees it, in list order.
db::Result<void> read_polls(db::Connection& conn, std::string_view viewer_id, std::vector<model::Message>& records,
                            const std::string& ids) {
  std::vector<std::size_t> with_poll;
  auto read = for_each_row(conn,
                           "SELECT page.key FROM json_each(?1) page CROSS JOIN polls p ON p.message_id = page.value",
                           records.size(), ids, std::nullopt,
                           [&](std::size_t at, const db::Statement&) { with_poll.push_back(at); });
  if (!read) return read;
  return read_found_polls(conn, viewer_id, records, std::move(with_poll));
}

// The page's authors, one lookup of the distinct ids. A record whose author is gone is dropped, as
// the author join of the full row query drops it.
db::Result<void> read_authors(db::Connection& conn, std::vector<model::Message>& records) {
  std::vector<std::string_view> distinct;
  db::JsonIdList ids;
  for (const auto& record : records) {
    if (std::ranges::find(distinct, record.author_id) != distinct.end()) continue;
    distinct.push_back(record.author_id);
    ids.add(record.author_id);
  }
  std::vector<std::optional<std::pair<std::string, std::optional<std::string>>>> found(distinct.size());
  auto read = for_each_row(
      conn, "SELECT a.key, u.display_name, u.avatar FROM json_each(?1) a CROSS JOIN users u ON u.id = a.value",
      ids.size(), ids.json(), std::nullopt, [&](std::size_t at, const db::Statement& row) {
        found[at].emplace(row.get<std::string>(1), row.get<std::optional<std::string>>(2));
      });
  if (!read) return read;
  std::erase_if(records, [&](model::Message& record) {
    const auto at = static_cast<std::size_t>(std::ranges::find(distinct, record.author_id) - distinct.begin());
    if (!found[at]) return true;
    record.author_name = found[at]->first;
    record.author_avatar = found[at]->second;
    return false;
  });
  return {};
}

// The replied-to messages of the page, in any channel, with their authors' names: a preview only
// where the message and its author are both still there, as the full row query's joins give it.
db::Result<void> read_reply_previews(db::Connection& conn, std::vector<model::Message>& records) {
  std::vector<std::size_t> replies;
  db::JsonIdList ids;
  for (std::size_t at = 0; at < records.size(); ++at) {
    if (!records[at].reply_to_id) continue;
    replies.push_back(at);
    ids.add(*records[at].reply_to_id);
  }
  return for_each_row(
      conn,
      "SELECT r.key, rm.author_id, ru.display_name, rm.content, rm.nonce "
      "FROM json_each(?1) r CROSS JOIN messages rm ON rm.id = r.value JOIN users ru ON ru.id = rm.author_id",
      ids.size(), ids.json(), std::nullopt, [&](std::size_t at, const db::Statement& row) {
        auto author_id = row.get<std::optional<std::string>>(1);
        auto author_name = row.get<std::optional<std::string>>(2);
        auto content = row.get<std::optional<std::string>>(3);
        auto nonce = row.get<std::optional<std::string>>(4);
        if (!author_id || !author_name || !content || !nonce) return;
        model::Message& record = records[replies[at]];
        record.reply_preview = model::ReplyPreview{*record.reply_to_id, std::move(*author_id),
                                                   std::move(*author_name), std::move(*content), std::move(*nonce)};
      });
}

// The records of a page that have rows in one of the detail tables (their details bit set): their
// ids as one JSON list, and the place in the page of each id.
struct DetailSearch {
  db::MessageDetails bit;
  db::JsonIdList ids{};
  std::vector<std::size_t> places{};
};

// The page's details as one statement, searching each table only for the records whose details say
// it holds rows of them: each row says which search found it (0 attachment, 1 reaction, 2 pin,
// 3 poll) and where in that search's list, before its columns. It runs even when no record has
// details, so a page never hides a failing lookup.
db::Result<void> read_page_details(db::Connection& conn, std::string_view channel_id, std::string_view viewer_id,
                                   std::vector<model::Message>& records,
                                   const std::vector<db::MessageDetails>& details) {
  if (records.empty()) return {};
  enum Found : std::int64_t { attachment = 0, reaction = 1, pin = 2, poll = 3 };
  std::array<DetailSearch, 4> searches{{{db::message_details::attachments},
                                        {db::message_details::reactions},
                                        {db::message_details::pin},
                                        {db::message_details::poll}}};
  for (std::size_t at = 0; at < records.size(); ++at) {
    for (auto& search : searches) {
      if ((details[at] & search.bit) == 0) continue;
      search.ids.add(records[at].id);
      search.places.push_back(at);
    }
  }
  std::vector<std::vector<model::Attachment>> attachments(records.size());
  std::vector<std::vector<StoredReaction>> reactions(records.size());
  std::vector<std::size_t> with_poll;
  auto stmt = conn.query(
      "SELECT l.key, 0, a.id, a.filename, a.content_type, a.size, a.width, a.height, a.encrypted "
      "FROM json_each(?1) l CROSS JOIN attachments a ON a.message_id = l.value "
      "UNION ALL SELECT l.key, 1, r.created_at, r.rowid, r.emoji, r.user_id, NULL, NULL, NULL "
      "FROM json_each(?2) l CROSS JOIN reactions r ON r.message_id = l.value "
      "UNION ALL SELECT l.key, 2, p.pinned_at, p.pinned_by, NULL, NULL, NULL, NULL, NULL "
      "FROM json_each(?3) l CROSS JOIN pinned_messages p ON p.message_id = l.value AND +p.channel_id = ?5 "
      "UNION ALL SELECT l.key, 3, NULL, NULL, NULL, NULL, NULL, NULL, NULL "
      "FROM json_each(?4) l CROSS JOIN polls p ON p.message_id = l.value",
      searches[attachment].ids.json(), searches[reaction].ids.json(), searches[pin].ids.json(),
      searches[poll].ids.json(), channel_id);
  auto read = each_row(std::move(stmt), [&](const db::Statement& row) {
    const auto found = row.get<std::int64_t>(1);
    if (found < attachment || found > poll) return;
    const auto& places = searches[static_cast<std::size_t>(found)].places;
    const auto position = row.get<std::int64_t>(0);
    if (position < 0 || static_cast<std::size_t>(position) >= places.size()) return;
    const std::size_t at = places[static_cast<std::size_t>(position)];
    switch (found) {
      case attachment: attachments[at].push_back(attachment_from_row(row, 2)); break;
      case reaction: reactions[at].push_back(reaction_from_row(row, 2)); break;
      case pin: pin_from_row(row, 2, records[at]); break;
      default: with_poll.push_back(at); break;
    }
  });
  if (!read) return read;
  for (std::size_t at = 0; at < records.size(); ++at) records[at].attachments = std::move(attachments[at]);
  give_reactions(records, reactions);
  return read_found_polls(conn, viewer_id, records, std::move(with_poll));
}

}  // namespace

db::Result<void> load_attachments(db::Connection& conn, std::vector<model::Message>& records) {
  return read_attachments(conn, records, id_array(records));
}

db::Result<void> load_reactions(db::Connection& conn, std::vector<model::Message>& records) {
  return read_reactions(conn, records, id_array(records));
}

db::Result<void> load_pins(db::Connection& conn, std::string_view channel_id, std::vector<model::Message>& records) {
  return read_pins(conn, channel_id, records, id_array(records));
}

db::Result<void> load_polls(db::Connection& conn, std::string_view viewer_id, std::vector<model::Message>& records) {
  return read_polls(conn, viewer_id, records, id_array(records));
}

std::int64_t page_size(std::optional<std::int64_t> limit) {
  if (!limit) return default_page_size;
  return std::clamp<std::int64_t>(*limit, 1, max_page_size);
}

db::Result<std::vector<model::Message>> load_history_page(db::Connection& conn, std::string_view channel_id,
                                                          std::string_view viewer_id,
                                                          std::optional<std::int64_t> before,
                                                          std::int64_t size) {
  db::ReadSnapshot snapshot(conn);  // the page and its details as of one moment
  // The rows plainly, then their authors, replied-to messages and details by batch: a page holds few
  // authors, so this reads each once instead of joining it on every row.
  static const std::string newest =
      std::string(db::message_plain_select) + "WHERE m.channel_id = ? ORDER BY m.sequence DESC LIMIT ?";
  static const std::string older = std::string(db::message_plain_select) +
                                   "WHERE m.channel_id = ? AND m.sequence < ? ORDER BY m.sequence DESC LIMIT ?";
  auto stmt = before ? conn.query(older, channel_id, *before, size) : conn.query(newest, channel_id, size);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  // Newest first from the query, oldest first in the page: each row is read into its place from the
  // back, and the places a short page leaves unused are dropped from the front.
  std::vector<model::Message> page(static_cast<std::size_t>(size));
  std::vector<db::MessageDetails> details(page.size());
  std::size_t first = page.size();
  while (first > 0) {
    auto more = stmt->step();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    --first;
    details[first] = db::read_plain_message(*stmt, page[first]);
  }
  page.erase(page.begin(), page.begin() + static_cast<std::ptrdiff_t>(first));
  details.erase(details.begin(), details.begin() + static_cast<std::ptrdiff_t>(first));
  if (auto done = read_reply_previews(conn, page); !done) return std::unexpected(std::move(done.error()));
  if (auto done = read_page_details(conn, channel_id, viewer_id, page, details); !done) {
    return std::unexpected(std::move(done.error()));
  }
  // Last, as it may drop records from the page.
  if (auto done = read_authors(conn, page); !done) return std::unexpected(std::move(done.error()));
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
                                                          Timestamp created_at, const ExtraRows& extra,
                                                          const AfterCommit& after_commit) {
  auto author = [&]() -> std::expected<Author, StoreFailure> {
    if (message.author) return *message.author;
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(StoreFailure{StoreStep::connection, std::move(conn.error())});
    auto read = read_author(*conn, message.author_id);
    if (!read) return std::unexpected(StoreFailure{StoreStep::author, std::move(read.error())});
    return std::move(*read);
  }();
  if (!author) return std::unexpected(std::move(author.error()));

  model::Message record;
  record.id = new_id();
  record.channel_id = message.channel_id;
  record.author_id = message.author_id;
  record.author_name = std::move(author->display_name);
  record.author_avatar = std::move(author->avatar);
  record.content = message.content;
  record.nonce = message.nonce;
  record.created_at = created_at;
  record.reply_to_id = message.reply_to_id;
  record.reply_preview = message.reply_preview;

  const std::optional<std::string_view> reply_to =
      message.reply_to_id ? std::optional<std::string_view>(*message.reply_to_id) : std::nullopt;
  // A failure outside the work is the shared transaction's: its BEGIN when the work never ran.
  bool ran = false;
  StoreStep failed = StoreStep::commit;
  const auto write = [&](db::Connection& conn) -> db::Result<void> {
    ran = true;
    auto inserted = db::insert_message_with_sequence(conn, record.id, record.channel_id, record.author_id,
                                                     record.content, record.nonce,
                                                     format_stored_timestamp(record.created_at), reply_to);
    if (!inserted) {
      failed = StoreStep::insert;
      return std::unexpected(std::move(inserted.error()));
    }
    record.sequence = inserted->sequence;
    if (extra) {
      if (auto rows = extra(conn, record); !rows) {
        failed = StoreStep::extra;
        return std::unexpected(std::move(rows.error()));
      }
    }
    return {};
  };
  auto written = pool.write_batched(write, [&] {
    if (after_commit) after_commit(record);
  });
  if (!written) return std::unexpected(StoreFailure{ran ? failed : StoreStep::start, std::move(written.error())});
  return record;
}

void remove_stored_attachments(const AppState& state, const std::vector<std::string>& attachment_ids) {
  for (const auto& id : attachment_ids) {
    if (state.storage) {
      if (auto deleted = state.storage->delete_attachment(id); !deleted) {
        log::error("failed to delete stored attachment {}: {}", id, deleted.error());
      }
    }
    if (auto removed = uploads::remove_file(state.uploads_dir, id); !removed) {
      log::error("failed to remove attachment file {}: {}", id, removed.error());
    }
  }
}

}  // namespace tovik::messaging
