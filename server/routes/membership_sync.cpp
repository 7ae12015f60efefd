/*
 * Repairs a user's gateway subscriptions after a membership change and, if that fails twice, drops
 * them all. The retry policy takes the repair as a callable and the broker as a parameter, so it
 * works without an AppState; the second function binds it to the real repair. The warning it
 * returns is meant for send_sync_warning, which accepts an empty one.
 */
#include "server/routes/membership_sync.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <thread>

#include "server/base/log.hpp"
#include "server/ws/broker.hpp"
#include "server/ws/error_frames.hpp"
#include "server/ws/subscriptions.hpp"
#include "shared/model/ws_server.hpp"

namespace tovik::routes::membership_sync {

std::optional<std::string> reconcile_fail_closed(const ReconcileAttempt& attempt,
                                                 ws::ConnectionBroker& broker, std::string_view user_id,
                                                 std::string_view context,
                                                 std::chrono::milliseconds retry_delay) {
  if (attempt()) return std::nullopt;
  // The wait blocks the calling thread, but only after a failed first attempt. The first error is
  // discarded; the log below reports the second.
  std::this_thread::sleep_for(retry_delay);
  auto second = attempt();
  if (second) return std::nullopt;
  log::error(fmt::format("failed to reconcile subscriptions after {} for user {}: {}", context, user_id,
                       second.error()));
  broker.unsubscribe_all_for_user(user_id);
  return std::string(kSyncDelayedWarning);
}

std::optional<std::string> reconcile_user_subscriptions_fail_closed(const AppState& state,
                                                                    std::string_view user_id,
                                                                    std::string_view context) {
  // The captured reference and view are valid because the callable is used only during the call
  // below and not kept.
  const ReconcileAttempt attempt = [&state, user_id] {
    return ws::reconcile_user_subscriptions(state, user_id);
  };
  return reconcile_fail_closed(attempt, *state.broker, user_id, context);
}

void send_sync_warning(const AppState& state, std::string_view user_id,
                       const std::optional<std::string>& warning) {
  if (!warning) return;
  ws::send_error(state, user_id, *warning);
}

}  // namespace tovik::routes::membership_sync
