/*
 * Works out from the database which servers and channels a user should be subscribed to and moves
 * the broker to that state. reconcile_user_subscriptions loads the complete expected state first,
 * then reads the broker's current lists and applies just the differences, channels before servers
 * and removals before additions. A failed query therefore returns before the first broker change.
 * The server-wide function runs the same steps for one listed member after another.
 */
#include "server/ws/subscriptions.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "server/base/log.hpp"
#include "server/db/permissions.hpp"
#include "server/db/pool.hpp"
#include "server/http/refusal.hpp"
#include "server/ws/broker.hpp"

namespace tovik::ws {

namespace {

// The same user id is bound to both placeholders, because he may stand in either column of a
// conversation.
constexpr std::string_view open_dms_sql =
    "SELECT id FROM dm_channels\n"
    "WHERE status != 'blocked' AND (user1_id = ? OR user2_id = ?)";

}  // namespace

std::string render_access_error(const Refusal& error) {
  const http::Response answer = http::refusal_response(error);
  return fmt::format("{} {}", answer.status, answer.body);
}

std::expected<ExpectedSubscriptions, std::string> load_expected_subscriptions(const AppState& state,
                                                                              std::string_view user_id) {
  auto& pool = *state.db;
  auto servers = pool.query_all<std::string>("SELECT server_id FROM memberships WHERE user_id = ?", user_id);
  if (!servers) return std::unexpected("failed to load memberships: " + servers.error().message);

  ExpectedSubscriptions expected;
  for (auto& server_id : *servers) {
    auto channels = db::get_visible_channels(pool, user_id, server_id);
    if (!channels) {
      return std::unexpected(fmt::format("failed to load visible channels for server {}: {}", server_id,
                                         render_access_error(channels.error())));
    }
    expected.channels.insert(channels->begin(), channels->end());
    // Moved last, because the channel query and its error text above still read `server_id`.
    expected.servers.insert(std::move(server_id));
  }
  auto dms = pool.query_all<std::string>(open_dms_sql, user_id, user_id);
  if (!dms) return std::unexpected("failed to load dm subscriptions: " + dms.error().message);
  // Conversations go into the same set as server channels: both are subscribed by channel id.
  expected.channels.insert(dms->begin(), dms->end());
  return expected;
}

std::expected<void, std::string> reconcile_user_subscriptions(const AppState& state, std::string_view user_id) {
  auto& broker = *state.broker;
  if (!broker.is_connected(user_id)) {
    broker.unsubscribe_all_for_user(user_id);
    return {};
  }
  auto expected = load_expected_subscriptions(state, user_id);
  if (!expected) return std::unexpected(std::move(expected.error()));

  const auto current_channels = broker.get_user_subscriptions(user_id);
  const auto current_servers = broker.get_user_server_memberships(user_id);
  // The sets turn each test below into a hash lookup instead of a scan of the list for every
  // expected id.
  const IdSet current_channel_set(current_channels.begin(), current_channels.end());
  const IdSet current_server_set(current_servers.begin(), current_servers.end());

  // With current channels a, b and expected b, c, this loop drops a, the next adds c, and b is
  // left alone, so its subscription has no gap.
  for (const auto& channel_id : current_channels) {
    if (!expected->channels.contains(channel_id)) broker.unsubscribe(channel_id, user_id);
  }
  for (const auto& channel_id : expected->channels) {
    if (!current_channel_set.contains(channel_id)) broker.subscribe(channel_id, user_id);
  }
  for (const auto& server_id : current_servers) {
    if (!expected->servers.contains(server_id)) broker.unsubscribe_server(server_id, user_id);
  }
  for (const auto& server_id : expected->servers) {
    if (!current_server_set.contains(server_id)) broker.subscribe_server(server_id, user_id);
  }
  return {};
}

void reconcile_connected_server_members(const AppState& state, std::string_view server_id) {
  for (const auto& member : state.broker->get_server_members(server_id)) {
    // The loop goes on after a failure, so one member's error does not keep the others from being
    // reconciled.
    if (auto reconciled = reconcile_user_subscriptions(state, member); !reconciled) {
      log::error("failed to reconcile subscriptions for user {} in server {}; keeping existing subscriptions: {}",
                member, server_id, reconciled.error());
    }
  }
}

}  // namespace tovik::ws
