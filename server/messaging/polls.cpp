/*
 * Converts poll options to and from the JSON text kept in the database, decides whether a poll is
 * closed, and puts together a poll with its votes for one viewer. build_poll_data ties these
 * together: it reads the poll row, decodes its options and deadline, and joins the options with
 * vote counts by option id.
 */
#include "server/messaging/polls.hpp"

#include <unordered_map>
#include <utility>

#include "shared/json/value.hpp"
#include "shared/json/writer.hpp"

namespace tovik::messaging {

std::string encode_options(const std::vector<StoredOption>& options) {
  std::string out;
  json::Writer w(out);
  w.begin_array();
  for (const auto& option : options) {
    w.begin_object();
    w.plain_key("id");
    w.string(option.id);
    w.plain_key("text");
    w.string(option.text);
    w.end_object();
  }
  w.end_array();
  return out;
}

// Decoding is all or nothing: if the second of two entries lacks "text", the result is an empty
// list and not the first entry alone. Keys other than "id" and "text" are ignored.
std::vector<StoredOption> decode_options(std::string_view text) {
  auto value = json::parse_value(text);
  if (!value || !value->is_array()) return {};
  std::vector<StoredOption> options;
  for (const auto& item : value->as_array()) {
    const auto* object = item.if_object();
    if (!object) return {};
    const auto* id = object->if_contains("id");
    const auto* option_text = object->if_contains("text");
    if (!id || !option_text || !id->is_string() || !option_text->is_string()) return {};
    options.push_back(StoredOption{std::string(id->get_string()), std::string(option_text->get_string())});
  }
  return options;
}

std::optional<Timestamp> parse_closes_at(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return parse_timestamp(*text);
}

bool poll_is_closed(const std::optional<Timestamp>& closes_at, Timestamp at) {
  // The deadline itself counts as closed: with a deadline of 12:00:00, a poll is open at 11:59:59
  // and closed at 12:00:00. No deadline, which includes one that could not be parsed, means never
  // closed.
  return closes_at && at >= *closes_at;
}

db::Result<std::optional<model::PollData>> build_poll_data(db::Connection& conn, std::string_view message_id,
                                                           std::string_view viewer_id) {
  auto row = conn.query_optional<std::string, std::string, bool, std::optional<std::string>>(
      "SELECT question, options, allow_multiple, closes_at FROM polls WHERE message_id = ?", message_id);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::optional<model::PollData>{};
  auto& [question, options_text, allow_multiple, closes_at] = **row;

  auto counts = conn.query_all<std::string, std::int64_t>(
      "SELECT option_id, COUNT(*) FROM poll_votes WHERE message_id = ? GROUP BY option_id", message_id);
  if (!counts) return std::unexpected(std::move(counts.error()));
  // Voters are counted by person, not by vote. If one user picks options x and y and another picks
  // x, the counts are 2 and 1 but the total is 2 voters, not 3.
  auto voters =
      conn.query_one<std::int64_t>("SELECT COUNT(DISTINCT user_id) FROM poll_votes WHERE message_id = ?", message_id);
  if (!voters) return std::unexpected(std::move(voters.error()));
  auto mine = conn.query_all<std::string>("SELECT option_id FROM poll_votes WHERE message_id = ? AND user_id = ?",
                                          message_id, viewer_id);
  if (!mine) return std::unexpected(std::move(mine.error()));

  std::unordered_map<std::string, std::int64_t> count_by_option;
  for (auto& [option_id, count] : *counts) count_by_option.emplace(std::move(option_id), count);
  model::PollData poll;
  poll.question = std::move(question);
  for (auto& option : decode_options(options_text)) {
    const auto found = count_by_option.find(option.id);
    // GROUP BY returns no row for an option without votes, so a missing entry means zero. The list
    // follows the stored option order; a vote for an id not in that list shows up in no option
    // count.
    const std::int64_t count = found == count_by_option.end() ? 0 : found->second;
    poll.options.push_back(model::PollOption{std::move(option.id), std::move(option.text), count});
  }
  poll.allow_multiple = allow_multiple;
  poll.closes_at = parse_closes_at(closes_at);
  poll.total_voters = *voters;
  poll.my_votes = std::move(*mine);
  return std::optional<model::PollData>{std::move(poll)};
}

}  // namespace tovik::messaging
