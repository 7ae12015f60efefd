#pragma once

// Direct conversations: one row of dm_channels per pair of users (user1_id the byte-wise smaller id),
// whose id is also the channel id of its messages and of its real-time subscriptions. A conversation
// is "accepted" (between friends, with the assistant, or once a request is accepted), "pending" (a
// message request; requester_id is the opener) or "blocked" (reported as spam; blocked_by is the
// reporter, and only the reporter's unblock ends it). Its key is made once at creation and sealed at
// rest; members receive it in plain in their DmChannelResponse.
//
//   auto seen = dms::fetch_dm_response_by_id(state, viewer_id, dm_id);   // as that member sees it
//   if (!seen) return dms::db_error();                                    // failed (logged)
//   if (!*seen) return http::json_error(404, "DM not found");            // unknown, or not his
//
//   // Removing a pair's conversation with everything in it (friend removal, the assistant switch):
//   auto removed = dms::teardown_dm(state, caller_id, other_id);
//
// Real-time: dm_channel_created carries the conversation as its recipient sees it and goes to the
// member who did not cause the change; dm_channel_removed {"dm_channel_id"} goes to both members.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "server/base/app_state.hpp"
#include "server/db/pool.hpp"
#include "server/http/message.hpp"
#include "server/http/route.hpp"
#include "shared/model/social.hpp"

namespace tovik::routes::dms {

// The built-in assistant account.
inline constexpr std::string_view assistant_id = "system-tovik";

// GET /dms: accepted conversations and the requests the caller sent, latest activity first.
http::Response list_dms(const AppState& state, const http::Caller& caller, http::Request& request);
// POST /dms: opens (201) or returns (200) the caller's conversation with "user_id".
http::Response create_dm(const AppState& state, const http::Caller& caller, http::Request& request);
// GET /dms/requests: pending requests others sent to the caller.
http::Response list_dm_requests(const AppState& state, const http::Caller& caller, http::Request& request);
// GET /dms/blocked: conversations the caller blocked.
http::Response list_blocked_dms(const AppState& state, const http::Caller& caller, http::Request& request);
// POST /dms/{dm_id}/accept: the recipient accepts a message request.
http::Response accept_dm_request(const AppState& state, const http::Caller& caller, http::Request& request);
// POST /dms/{dm_id}/report-spam: either member blocks the conversation (204).
http::Response report_dm_spam(const AppState& state, const http::Caller& caller, http::Request& request);
// POST /dms/{dm_id}/unblock: the member who blocked it unblocks it.
http::Response unblock_dm(const AppState& state, const http::Caller& caller, http::Request& request);
// POST /dms/{dm_id}/bot-message: stores the assistant's reply that the caller's client produced.
http::Response bot_message(const AppState& state, const http::Caller& caller, http::Request& request);

// ---- Shared by this module, the friend routes, the settings route and the voice routes ----

// 403 {"error": "Tovik AI bot is disabled"}.
http::Response ai_bot_disabled_error();

// Whether the user has the assistant switched on (a user without settings has); 500 "Database error"
// when the setting cannot be read.
std::expected<bool, http::Response> ai_bot_enabled(db::Pool& pool, std::string_view user_id);

// The stored (sealed) form of a plain conversation key, with a fresh nonce.
std::string encrypt_dm_key(const AppState& state, std::string_view plain);
// The plain key of a stored column (a plain key passes unchanged); fails when it cannot be opened.
std::expected<std::string, std::string> decrypt_dm_key(const AppState& state, std::string_view stored);

// The pair in stored order: the byte-wise smaller id first.
struct MemberPair {
  std::string_view user1;
  std::string_view user2;
};
MemberPair canonical_pair(std::string_view a, std::string_view b);

// The conversation as `viewer_id` sees it; nothing when the id is unknown or he is no member. Fails
// (with a text for the log) when the database fails or the stored key cannot be opened: the record
// is never handed out with a missing key.
std::expected<std::optional<model::DmChannelResponse>, std::string> fetch_dm_response_by_id(
    const AppState& state, std::string_view viewer_id, std::string_view dm_id);

// Removes the direct call in progress in the conversation, if any, and tells both members
// "dm_call_ended" (`first`, then `second`). True when there was one.
bool end_conversation_call(const AppState& state, std::string_view dm_id, std::string_view first,
                           std::string_view second);

// A change made inside the teardown's transaction before the conversation is looked up. Gives
// false to stop: everything is rolled back and the teardown answers `stopped`.
using TeardownFirstStep = std::function<db::Result<bool>(db::Connection& conn)>;

enum class Teardown : std::uint8_t { stopped, no_conversation, removed };

// Removes the conversation of `a` and `b` (any order; `a` is unsubscribed and told first) with its
// messages, reactions, pins, attachments, read markers and stored files, in one transaction together
// with `first`; then unsubscribes both, ends its call ("dm_call_ended" to both) and sends both
// "dm_channel_removed". A blocked conversation is left whole: only its blocker's unblock ends a block.
// Failure: 500 "Database error", with nothing changed.
std::expected<Teardown, http::Response> teardown_dm(const AppState& state, std::string_view a, std::string_view b,
                                                    const TeardownFirstStep& first = {});

// The rows of this route group.
std::span<const http::Route> routes();

}  // namespace tovik::routes::dms
