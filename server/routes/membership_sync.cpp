#include "server/routes/membership_sync.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <thread>

#include "server/base/log.hpp"
#include "server/db/pool.hpp"
#include "server/ws/broker.hpp"
#include "server/ws/subscriptions.hpp"
#include "server/ws/visibility_sync.hpp"
#include "shared/model/ws_server.hpp"

namespace tovik::routes::membership_sync {

namespace {


}  // namespace

std::optional<std::string> reconcile_fail_closed(const ReconcileAttempt& attempt,
                                                 ws::ConnectionBroker& broker, std::string_view user_id,
                                                 std::string_view context,
                                                 std::chrono::milliseconds retry_delay) {
  if (attempt()) return std::nullopt;
  std::this_thread::sleep_for(retry_delay);
  auto second = attempt();
  if (second) return std::nullopt;
  log::line(fmt::format("failed to reconcile subscriptions after {} for user {}: {}", context, user_id,
                       second.error()));
  broker.unsubscribe_all_for_user(user_id);
  return std::string(kSyncDelayedWarning);
}

std::optional<std::string> reconcile_user_subscriptions_fail_closed(const AppState& state,
                                                                    std::string_view user_id,
                                                                    std::string_view context) {
  const ReconcileAttempt attempt = [&state, user_id] {
    return ws::reconcile_user_subscriptions(state, user_id);
  };
  return reconcile_fail_closed(attempt, *state.broker, user_id, context);
}

void send_sync_warning(const AppState& state, std::string_view user_id,
                       const std::optional<std::string>& warning) {
  if (!warning) return;
  state.broker->send_to_user(user_id, model::WsServerMessage{model::ws_server::Error{*warning}});
}

void evict_user_from_server_voice(const AppState& state, std::string_view user_id,
                                  std::string_view server_id) {
  auto channel = state.db->query_optional<std::string>(
      "SELECT channel_id FROM voice_states WHERE user_id = ? AND server_id = ?", user_id, server_id);
  if (!channel) {
    log::line(fmt::format("failed to query voice state for user {} in server {}: {}", user_id, server_id,
                         channel.error().message));
    return;
  }
  if (!*channel) return;

  auto deleted = state.db->execute("DELETE FROM voice_states WHERE user_id = ? AND server_id = ?",
                                   user_id, server_id);
  if (!deleted) {
    log::line(fmt::format("failed to delete voice state for user {} in server {}: {}", user_id, server_id,
                         deleted.error().message));
    return;
  }

  const model::WsServerMessage removed{
      model::ws_server::VoiceStateRemove{std::string(user_id), std::move(**channel)}};
  const auto& channel_id = std::get<model::ws_server::VoiceStateRemove>(removed).channel_id;
  ws::send_to_channel_visible_members(state, server_id, channel_id, removed);
  state.broker->send_to_user(user_id, removed);
}

}  // namespace tovik::routes::membership_sync
