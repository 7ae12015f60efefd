#pragma once

#include <span>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/base/app_state.hpp"
#include "server/db/pool.hpp"
#include "server/http/message.hpp"
#include "server/http/route.hpp"
#include "shared/json/reader.hpp"
#include "shared/model/messages.hpp"
#include "shared/time.hpp"

namespace tovik::routes::polls {

// POST /channels/{channel_id}/poll
http::Response create_poll(const AppState& state, const http::Caller& caller, http::Request& request);
// POST /polls/{message_id}/vote
http::Response vote(const AppState& state, const http::Caller& caller, http::Request& request);
// POST /polls/{message_id}/close
http::Response close_poll(const AppState& state, const http::Caller& caller, http::Request& request);

struct CreatePollRequest {
  std::string question;
  std::vector<std::string> options;
  bool allow_multiple = false;
  std::optional<std::int64_t> duration_secs;
  std::string content;
  std::string nonce;
};

struct VoteRequest {
  std::vector<std::string> option_ids;
};

// One option as kept in the `options` column: {"id","text"}.
struct StoredOption {
  std::string id;
  std::string text;
};

inline constexpr std::size_t max_question_chars = 300;
inline constexpr std::size_t min_options = 2;
inline constexpr std::size_t max_options = 10;
inline constexpr std::size_t max_option_chars = 100;
// Longest accepted duration: about 100 years, so the deadline stays a representable timestamp.
inline constexpr std::int64_t max_duration_secs = 100LL * 366 * 24 * 3600;

std::string encode_options(const std::vector<StoredOption>& options);
// Text that is not such a list gives no options.
std::vector<StoredOption> decode_options(std::string_view text);

// Stored deadline text (any offset) as an instant; null or unreadable text gives no deadline.
std::optional<Timestamp> parse_closes_at(const std::optional<std::string>& text);
// Closed once the current time has reached the deadline.
bool poll_is_closed(const std::optional<Timestamp>& closes_at, Timestamp at);

// The poll of a message as `viewer_id` sees it; nothing when the message carries no poll.
db::Result<std::optional<model::PollData>> build_poll_data(db::Connection& conn, std::string_view message_id,
                                                           std::string_view viewer_id);

// The rows of this route group.
std::span<const http::Route> routes();

}  // namespace tovik::routes::polls

namespace tovik::json {
template <>
std::expected<routes::polls::CreatePollRequest, ReadError> from_json<routes::polls::CreatePollRequest>(
    std::string_view text);
template <>
std::expected<routes::polls::VoteRequest, ReadError> from_json<routes::polls::VoteRequest>(std::string_view text);
}  // namespace tovik::json
