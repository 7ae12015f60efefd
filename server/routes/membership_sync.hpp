#pragma once

// Bringing the real-time side in line after a membership change (creation, join, leave, kick, server
// deletion, a member's new roles): the user's gateway subscriptions (his presence in the server's voice
// channels follows through voice::evict_from_server_voice). Nothing here ever fails the request
// that calls it. It runs blocking work, as request handlers do.

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "server/base/app_state.hpp"

namespace tovik::ws {
class ConnectionBroker;
}

namespace tovik::routes::membership_sync {

// Handed back when the subscriptions could not be repaired and were dropped.
inline constexpr std::string_view kSyncDelayedWarning =
    "Server updated, but real-time sync is delayed. Reconnect if channels look stale.";

inline constexpr std::chrono::milliseconds kRetryDelay{75};

// Recomputes the user's subscriptions, trying twice kRetryDelay apart. When both attempts fail it
// logs "failed to reconcile subscriptions after <context> for user <id>: <error>", drops every
// subscription of the user (failing closed, so he receives nothing he may have lost) and returns
// kSyncDelayedWarning; otherwise nothing. Contexts: "create_server", "join_server", "kick_member",
// "leave_server", "update_member_roles", "delete_server".
std::optional<std::string> reconcile_user_subscriptions_fail_closed(const AppState& state,
                                                                    std::string_view user_id,
                                                                    std::string_view context);

// The retry policy behind it, with the reconciliation passed in.
using ReconcileAttempt = std::function<std::expected<void, std::string>()>;
std::optional<std::string> reconcile_fail_closed(const ReconcileAttempt& attempt,
                                                 ws::ConnectionBroker& broker, std::string_view user_id,
                                                 std::string_view context,
                                                 std::chrono::milliseconds retry_delay = kRetryDelay);

// Sends the warning of a failed repair to the user as an "error" message (when there is one).
void send_sync_warning(const AppState& state, std::string_view user_id,
                       const std::optional<std::string>& warning);

}  // namespace tovik::routes::membership_sync
