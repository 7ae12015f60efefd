#pragma once

#include <span>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/base/app_state.hpp"
#include "server/messaging/polls.hpp"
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

inline constexpr std::size_t max_question_chars = 300;
inline constexpr std::size_t min_options = 2;
inline constexpr std::size_t max_options = 10;
inline constexpr std::size_t max_option_chars = 100;
// Longest accepted duration: about 100 years, so the deadline stays a representable timestamp.
inline constexpr std::int64_t max_duration_secs = 100LL * 366 * 24 * 3600;

// The rows of this route group.
std::span<const http::Route> routes();

}  // namespace tovik::routes::polls
