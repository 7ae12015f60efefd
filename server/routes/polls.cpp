/*
 * Creates polls as messages, records votes and ends polls early. Creation writes the poll row from
 * a callback of the message store, so a poll is keyed by its message's id. Voting and closing look
 * the row up by that id, check the caller's view of its channel and then change the database. Both
 * finish in broadcast_and_respond, which reads the poll afresh, announces it to the channel and
 * answers the caller. The options sit encoded in one text column, each with an id of its own, and
 * vote rows refer to those ids.
 */
#include "server/routes/polls.hpp"

#include <unicode/utf8.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <unordered_map>
#include <utility>

#include "server/auth/middleware.hpp"
#include "server/base/text.hpp"
#include "server/db/channel_access.hpp"
#include "server/db/permissions.hpp"
#include "server/http/extract.hpp"
#include "server/http/refusal.hpp"
#include "server/messaging/operations.hpp"
#include "server/messaging/records.hpp"
#include "server/ws/broker.hpp"
#include "shared/ids.hpp"
#include "shared/json/value.hpp"
#include "shared/json/writer.hpp"
#include "shared/model/requests.hpp"
#include "shared/model/ws_server.hpp"

namespace tovik::routes::polls {

using messaging::build_poll_data;
using messaging::decode_options;
using messaging::encode_options;
using messaging::parse_closes_at;
using messaging::poll_is_closed;
using messaging::StoredOption;

namespace {

namespace records = messaging;

// Unicode scalar values of UTF-8 text.
std::size_t count_chars(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::size_t count = 0;
  std::int32_t i = 0;
  // U8_NEXT moves i past one whole sequence, or past an ill-formed one with c negative, so the
  // loop keeps advancing and broken bytes still count. "é!" is three bytes but two steps, giving
  // 2.
  while (i < length) {
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    ++count;
  }
  return count;
}

// What validate_poll lets through: the question and options trimmed, blank options gone. Later
// steps must take these texts from here and not from the request body.
struct ValidPoll {
  std::string question;
  std::vector<std::string> options;
};

std::expected<ValidPoll, http::Response> validate_poll(const model::CreatePollRequest& body) {
  ValidPoll poll;
  poll.question = std::string(text::trim_white_space(body.question));
  // Counted after trimming, so a question of blanks alone counts 0 and is refused, while 300
  // letters with spaces around them pass.
  const std::size_t question_chars = count_chars(poll.question);
  if (question_chars < 1 || question_chars > max_question_chars) {
    return std::unexpected(http::json_error(400, "Question must be 1–300 characters"));
  }
  // Blank options are dropped before the options are counted: "Yes", " ", "No" leaves 2 and
  // passes, "Yes", " " leaves 1 and is refused. Equal texts are both kept, since options are told
  // apart by id.
  for (const auto& option : body.options) {
    const auto trimmed = text::trim_white_space(option);
    if (!trimmed.empty()) poll.options.emplace_back(trimmed);
  }
  if (poll.options.size() < min_options || poll.options.size() > max_options) {
    return std::unexpected(http::json_error(400, "A poll needs between 2 and 10 options"));
  }
  if (std::ranges::any_of(poll.options, [](const auto& option) { return count_chars(option) > max_option_chars; })) {
    return std::unexpected(http::json_error(400, "Each option must be 100 characters or fewer"));
  }
  if (records::content_too_long(body.content))
    return std::unexpected(http::json_error(400, records::content_too_long_text));
  // A missing duration passes and gives a poll without a closing time. Both bounds must hold
  // before create_poll adds the duration to the clock.
  if (body.duration_secs && *body.duration_secs <= 0)
    return std::unexpected(http::json_error(400, "Duration must be positive"));
  if (body.duration_secs && *body.duration_secs > max_duration_secs) {
    return std::unexpected(http::json_error(400, "Duration is too long"));
  }
  return poll;
}

// VIEW_CHANNEL for a server channel; a direct conversation needs no permission.
std::expected<db::ChannelAccess, http::Response> require_view(const AppState& state, std::string_view channel_id,
                                                              std::string_view user_id) {
  auto access = db::verify_channel_access(*state.db, channel_id, user_id);
  if (!access) return std::unexpected(http::refusal_response(access.error()));
  if (const auto* server_id = access->server_id()) {
    auto viewed = db::require_channel_permission(*state.db, user_id, *server_id, channel_id, db::VIEW_CHANNEL);
    if (!viewed) return std::unexpected(http::refusal_response(viewed.error()));
  }
  // Handed back so that close_poll can ask for the server id without a second lookup.
  return std::move(*access);
}

// Reads the poll as the caller sees it, announces it (without anybody's own votes) and answers it.
http::Response broadcast_and_respond(const AppState& state, std::string_view message_id,
                                     std::string_view channel_id, std::string_view user_id) {
  auto conn = state.db->acquire();
  if (!conn) return http::database_error(conn.error().message);
  // Two layers: the outer result carries a database error, the inner optional is empty when the
  // poll no longer exists, which can happen if it goes after the handler's own lookup.
  auto poll = build_poll_data(*conn, message_id, user_id);
  if (!poll) return http::database_error(poll.error().message);
  if (!*poll) return http::json_error(404, "Poll not found");
  // The votes are cleared on a copy because the answer below still needs them: a caller who chose
  // option A sees A in my_votes, while the event for the channel names no choice.
  model::PollData shared = **poll;
  shared.my_votes.clear();
  state.broker->broadcast_to_channel(
      channel_id, model::ws_server::PollVoteUpdated{std::string(message_id), std::string(channel_id), std::move(shared)});
  return http::json_response(200, **poll);
}

// Builds the poll of a new message without reading it back; the counts start at 0 because nobody
// can have voted yet. The deadline is parsed from the stored text, as vote and close_poll do, so
// it has the same precision as in later reads.
model::PollData new_poll_data(const ValidPoll& poll, const std::vector<StoredOption>& options, bool allow_multiple,
                              const std::optional<std::string>& closes_at) {
  model::PollData data;
  data.question = poll.question;
  for (const auto& option : options) data.options.push_back(model::PollOption{option.id, option.text, 0});
  data.allow_multiple = allow_multiple;
  data.closes_at = parse_closes_at(closes_at);
  return data;
}

}  // namespace

// A body that cannot be read is answered first, then missing access, and only then a fault in the
// poll itself, so a caller without the right to post gets the refusal and not a validation
// message.
http::Response create_poll(const AppState& state, const http::Caller& caller, http::Request& request) {
  const std::string& channel_id = request.param("channel_id");
  auto body = http::read_json_body<model::CreatePollRequest>(request);
  if (!body) return std::move(body.error());

  auto access = db::verify_channel_access(*state.db, channel_id, caller.user_id);
  if (!access) return http::refusal_response(access.error());
  if (const auto* server_id = access->server_id()) {
    // Asked one at a time, so the first missing permission decides the refusal: viewing before
    // sending.
    for (const auto mask : {db::VIEW_CHANNEL, db::SEND_MESSAGES}) {
      auto allowed = db::require_channel_permission(*state.db, caller.user_id, *server_id, channel_id, mask);
      if (!allowed) return http::refusal_response(allowed.error());
    }
  }
  auto poll = validate_poll(*body);
  if (!poll) return std::move(poll.error());

  std::vector<StoredOption> options;
  // The texts are moved out of poll here, so from now on only options holds them. poll->question
  // stays whole and is still read in the callback below.
  for (auto& text : poll->options) options.push_back(StoredOption{new_id(), std::move(text)});
  const std::string options_text = encode_options(options);
  // A duration of 3600 taken at 12:00 stores 13:00; no duration stores NULL.
  const std::optional<std::string> closes_at =
      body->duration_secs ? std::optional<std::string>(format_stored_timestamp(
                                state.clock.wall() + std::chrono::seconds(*body->duration_secs)))
                          : std::nullopt;

  records::NewMessage message{channel_id, caller.user_id, body->content, body->nonce, std::nullopt, std::nullopt};
  // The callback writes the poll row on the connection it is handed, not on one from the pool, so
  // that the row belongs to the same work as the message. It takes the message's id and creation
  // time from the record, which keeps the two rows in agreement.
  auto stored = messaging::store_and_announce(
      state, message, [&](db::Connection& conn, model::Message& record) -> db::Result<void> {
        auto inserted = conn.execute(
            "INSERT INTO polls (message_id, channel_id, question, options, allow_multiple, closes_at, created_at) "
            "VALUES (?, ?, ?, ?, ?, ?, ?)",
            record.id, channel_id, poll->question, options_text, body->allow_multiple, closes_at,
            format_stored_timestamp(record.created_at));
        if (!inserted) return std::unexpected(std::move(inserted.error()));
        // Reached only once the row is in, since a failed insert returns above.
        record.poll = new_poll_data(*poll, options, body->allow_multiple, closes_at);
        return {};
      });
  if (!stored) {
    // The failed step only chooses the text of the answer. A new StoreStep needs a case here:
    // without one, control would leave the switch and dereference stored, which holds no value.
    switch (stored.error().step) {
      case records::StoreStep::author: return http::database_error(stored.error().error.message);
      case records::StoreStep::connection:
      case records::StoreStep::start:
        return http::failure("Failed to start transaction", stored.error().error.message);
      case records::StoreStep::insert:
      case records::StoreStep::extra:
        return http::failure("Failed to create poll", stored.error().error.message);
      case records::StoreStep::commit:
        return http::failure("Failed to finalize poll", stored.error().error.message);
    }
  }
  return http::json_response(201, *stored);
}

// Replaces the caller's whole choice: the old rows are deleted and the new ones inserted in one
// transaction. An empty option_ids therefore withdraws the vote.
http::Response vote(const AppState& state, const http::Caller& caller, http::Request& request) {
  const std::string& message_id = request.param("message_id");
  auto body = http::read_json_body<model::VoteRequest>(request);
  if (!body) return std::move(body.error());

  auto poll = state.db->query_optional<std::string, std::string, bool, std::optional<std::string>>(
      "SELECT channel_id, options, allow_multiple, closes_at FROM polls WHERE message_id = ?", message_id);
  if (!poll) return http::database_error(poll.error().message);
  if (!*poll) return http::json_error(404, "Poll not found");
  // These names refer into poll, which must stay alive and unmoved until the handler returns.
  const auto& [channel_id, options_text, allow_multiple, closes_at] = **poll;

  // Comes before the closing time and the options are looked at, so a caller who may not view the
  // channel is told about neither.
  if (auto access = require_view(state, channel_id, caller.user_id); !access) return std::move(access.error());
  if (poll_is_closed(parse_closes_at(closes_at), state.clock.wall()))
    return http::json_error(403, "This poll has closed");

  std::set<std::string, std::less<>> known;
  for (auto& option : decode_options(options_text)) known.insert(std::move(option.id));
  // Being a set, it folds repeated ids: "a", "a" counts as one choice, passes in a single-choice
  // poll and inserts one row.
  const std::set<std::string, std::less<>> chosen(body->option_ids.begin(), body->option_ids.end());
  if (std::ranges::any_of(chosen, [&](const auto& id) { return !known.contains(id); })) {
    return http::json_error(400, "Unknown poll option");
  }
  if (!allow_multiple && chosen.size() > 1) return http::json_error(400, "This poll allows only one choice");

  // Takes the write lock before the delete, so two votes of one user cannot interleave and leave
  // both choices in a single-choice poll.
  auto tx = db::begin_immediate(*state.db);
  if (!tx) return http::failure("Failed to start transaction", tx.error().message);
  auto& conn = tx->conn();
  if (auto done =
          conn.execute("DELETE FROM poll_votes WHERE message_id = ? AND user_id = ?", message_id, caller.user_id);
      !done) {
    return http::failure("Failed to record vote", done.error().message);
  }
  // Read once, so the rows of one vote share the same time.
  const std::string voted_at = format_stored_timestamp(state.clock.wall());
  for (const auto& option_id : chosen) {
    auto inserted = conn.execute(
        "INSERT INTO poll_votes (id, message_id, option_id, user_id, created_at) VALUES (?, ?, ?, ?, ?)", new_id(),
        message_id, option_id, caller.user_id, voted_at);
    if (!inserted) return http::failure("Failed to record vote", inserted.error().message);
  }
  if (auto done = tx->commit(); !done) return http::failure("Failed to finalize vote", done.error().message);

  return broadcast_and_respond(state, message_id, channel_id, caller.user_id);
}

// Ends a poll by setting its closing time to now. The author may do so, and in a server channel
// also a member with MANAGE_MESSAGES.
http::Response close_poll(const AppState& state, const http::Caller& caller, http::Request& request) {
  const std::string& message_id = request.param("message_id");

  // The join is needed because the poll row does not name its author; the message does.
  auto poll = state.db->query_optional<std::string, std::string, std::optional<std::string>>(
      "SELECT p.channel_id, m.author_id, p.closes_at FROM polls p JOIN messages m ON m.id = p.message_id "
      "WHERE p.message_id = ?",
      message_id);
  if (!poll) return http::database_error(poll.error().message);
  if (!*poll) return http::json_error(404, "Poll not found");
  const auto& [channel_id, author_id, closes_at] = **poll;

  auto access = require_view(state, channel_id, caller.user_id);
  if (!access) return std::move(access.error());
  if (author_id != caller.user_id) {
    const auto* server_id = access->server_id();
    // Without a server there is no permission to ask for, so nobody but the author remains.
    if (!server_id) return http::json_error(403, "Only the poll's author can end it");
    auto allowed =
        db::require_channel_permission(*state.db, caller.user_id, *server_id, channel_id, db::MANAGE_MESSAGES);
    if (!allowed) return http::refusal_response(allowed.error());
  }
  // A poll that is already closed keeps its earlier closing time, and the call still announces and
  // answers it as usual, so repeating a close does no harm.
  if (!poll_is_closed(parse_closes_at(closes_at), state.clock.wall())) {
    auto updated = state.db->execute("UPDATE polls SET closes_at = ? WHERE message_id = ?",
                                     format_stored_timestamp(state.clock.wall()), message_id);
    if (!updated) return http::failure("Failed to end poll", updated.error().message);
  }
  return broadcast_and_respond(state, message_id, channel_id, caller.user_id);
}

namespace {

// The names in braces are the ones the handlers pass to request.param, so the two must change
// together.
const http::Route rows[] = {
    {.method = http::Method::post, .pattern = "/channels/{channel_id}/poll", .signed_in = &create_poll},
    {.method = http::Method::post, .pattern = "/polls/{message_id}/vote", .signed_in = &vote},
    {.method = http::Method::post, .pattern = "/polls/{message_id}/close", .signed_in = &close_poll},
};

}  // namespace

std::span<const http::Route> routes() { return rows; }

}  // namespace tovik::routes::polls
