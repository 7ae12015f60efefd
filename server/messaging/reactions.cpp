/*
 * Validates reaction text, changes one user's reaction to a message, and groups reaction rows by
 * emoji for display. change_reaction does its checks, the write and the optional list inside one
 * transaction, commits, and only then announces the result to the channel. The list is built in
 * two steps: read_reaction_pairs fetches the rows oldest first, and aggregate_reactions folds them
 * while keeping that order.
 */
#include "server/messaging/reactions.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <optional>

#include "server/db/permissions.hpp"
#include "server/db/pool.hpp"
#include "server/ws/broker.hpp"
#include "shared/ids.hpp"
#include "shared/model/ws_server.hpp"
#include "shared/time.hpp"

namespace tovik::messaging {

namespace {

Refusal failure(Refusal::Kind kind, std::string_view message) {
  return Refusal{kind, std::string(message)};
}

void announce(const AppState& state, std::string_view message_id, std::string_view channel_id,
              std::string_view user_id, std::string_view emoji, bool added) {
  if (added) {
    state.broker->broadcast_to_channel(
        channel_id, model::ws_server::ReactionAdded{std::string(message_id), std::string(channel_id),
                                                    std::string(user_id), std::string(emoji)});
  } else {
    state.broker->broadcast_to_channel(
        channel_id, model::ws_server::ReactionRemoved{std::string(message_id), std::string(channel_id),
                                                      std::string(user_id), std::string(emoji)});
  }
}

db::Result<std::vector<ReactionPair>> read_reaction_pairs(db::Connection& conn, std::string_view message_id) {
  auto rows = conn.query_all<std::string, std::string>(
      "SELECT emoji, user_id FROM reactions WHERE message_id = ? ORDER BY created_at", message_id);
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<ReactionPair> pairs;
  pairs.reserve(rows->size());
  for (auto& [emoji, user_id] : *rows) pairs.emplace_back(std::move(emoji), std::move(user_id));
  return pairs;
}

}  // namespace

bool is_valid_emoji(std::string_view emoji) {
  // The limit is in bytes, not characters. Checking it first also keeps the cast to a signed
  // 32-bit length below in range.
  if (emoji.empty() || emoji.size() > max_emoji_bytes) return false;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(emoji.data());
  const auto length = static_cast<std::int32_t>(emoji.size());
  std::int32_t i = 0;
  while (i < length) {
    UChar32 c = 0;
    // U8_NEXT moves `i` past one whole code point and sets `c` negative for a malformed sequence,
    // so a four-byte emoji takes a single turn of the loop.
    U8_NEXT(bytes, i, length, c);
    if (c < 0) return false;  // not UTF-8
    // This rules out spaces and control characters but does not demand an emoji, so plain letters
    // pass. The zero width joiner inside combined emoji is a format character, not a control
    // character, and passes too.
    if (u_isUWhiteSpace(c) || u_charType(c) == U_CONTROL_CHAR) return false;
  }
  return true;
}

std::vector<model::MessageReaction> aggregate_reactions(std::vector<ReactionPair> pairs) {
  std::vector<model::MessageReaction> result;
  for (auto& [emoji, user_id] : pairs) {
    // Entries appear in the order in which their emoji is first seen. The pairs (A, u1), (B, u2),
    // (A, u3) give A with count 2 and users u1, u3, then B with count 1 and user u2. The count
    // always equals the number of users listed.
    auto entry = std::ranges::find(result, emoji, &model::MessageReaction::emoji);
    if (entry == result.end()) {
      result.push_back(model::MessageReaction{std::move(emoji), 1, {std::move(user_id)}});
    } else {
      entry->users.push_back(std::move(user_id));
      ++entry->count;
    }
  }
  return result;
}

std::expected<ReactionOutcome, Refusal> change_reaction(const AppState& state,
                                                                std::string_view message_id,
                                                                std::string_view channel_id,
                                                                std::string_view user_id,
                                                                std::string_view emoji, ReactionChange change,
                                                                bool with_list) {
  auto tx = db::begin_immediate(*state.db);
  if (!tx) return std::unexpected(database_failure(tx.error().message));
  auto& conn = tx->conn();

  auto message_count = conn.query_one<std::int64_t>(
      "SELECT COUNT(*) FROM messages WHERE id = ? AND channel_id = ?", message_id, channel_id);
  if (!message_count) return std::unexpected(database_failure(message_count.error().message));
  // The message must be in the given channel, because that id is also stored with the reaction and
  // selects who receives the announcement.
  if (*message_count == 0) return std::unexpected(failure(Refusal::Kind::not_found, "Message not found"));

  auto own = conn.query_optional<std::string>(
      "SELECT id FROM reactions WHERE message_id = ? AND user_id = ? AND emoji = ?", message_id, user_id, emoji);
  if (!own) return std::unexpected(database_failure(own.error().message));

  ReactionOutcome outcome;
  // `added` is the state the user ends up in, not whether a row was written. A toggle gives true
  // when no own row exists and false when one does. Adding a reaction already held, or removing
  // one not held, skips both branches below but still commits and announces.
  outcome.added = change == ReactionChange::add || (change == ReactionChange::toggle && !*own);
  const std::string_view failed_text = outcome.added ? "Failed to add reaction" : "Failed to remove reaction";

  if (outcome.added && !*own) {
    auto held = conn.query_one<std::int64_t>(
        "SELECT COUNT(*) FROM reactions WHERE message_id = ? AND user_id = ?", message_id, user_id);
    if (!held) return std::unexpected(database_failure(held.error().message));
    // The count is taken before the insert, so a user one below the limit may still add one and a
    // user at the limit may not. Repeating a reaction already held is not counted against the
    // limit, as it never gets here.
    if (*held >= static_cast<std::int64_t>(max_reactions_per_user)) {
      return std::unexpected(failure(Refusal::Kind::invalid, "Too many reactions on this message"));
    }
    auto inserted = conn.execute(
        "INSERT INTO reactions (id, message_id, channel_id, user_id, emoji, created_at) VALUES (?, ?, ?, ?, ?, ?)",
        new_id(), message_id, channel_id, user_id, emoji, format_stored_timestamp(state.clock.wall()));
    if (!inserted) return std::unexpected(failure(Refusal::Kind::failed, failed_text));
  } else if (!outcome.added && *own) {
    auto deleted = conn.execute("DELETE FROM reactions WHERE id = ?", **own);
    if (!deleted) return std::unexpected(failure(Refusal::Kind::failed, failed_text));
  }

  // The list is read after the write and on the same connection, so it already includes this
  // change. Without `with_list` the outcome's reactions are left as they were initialized.
  if (with_list) {
    auto pairs = read_reaction_pairs(conn, message_id);
    if (!pairs) return std::unexpected(database_failure(pairs.error().message));
    outcome.reactions = aggregate_reactions(std::move(*pairs));
  }
  if (auto committed = tx->commit(); !committed) return std::unexpected(failure(Refusal::Kind::failed, failed_text));

  // This has to stay after the commit: a failed commit returns above, so subscribers do not hear
  // of a change that was not stored.
  announce(state, message_id, channel_id, user_id, emoji, outcome.added);
  return outcome;
}

}  // namespace tovik::messaging
