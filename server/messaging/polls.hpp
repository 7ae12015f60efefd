#pragma once

// Polls as stored: the options column, the deadline, and the poll of a message as one viewer sees
// it (counts, voters, his own votes). Read by message records and the poll routes.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/db/pool.hpp"
#include "shared/model/messages.hpp"
#include "shared/time.hpp"

namespace tovik::messaging {

// One option as kept in the `options` column: {"id","text"}.
struct StoredOption {
  std::string id;
  std::string text;
};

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

}  // namespace tovik::messaging
