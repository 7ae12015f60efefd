#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "server/base/app_state.hpp"
#include "server/base/refusal.hpp"
#include "server/ws/sharded_map.hpp"

namespace tovik::ws {

// What one user should be subscribed to according to the database.
struct ExpectedSubscriptions {
  IdSet servers;   // his memberships
  IdSet channels;  // the channels he may view in them, and his conversations that are not blocked
};

// "<status> <JSON error body>" of a failed permission computation, for error texts.
std::string render_access_error(const Refusal& error);

// These run blocking database work: call them on the blocking pool (request handlers already are).

std::expected<ExpectedSubscriptions, std::string> load_expected_subscriptions(const AppState& state,
                                                                              std::string_view user_id);

// Brings the user's channel and server subscriptions in line with the database. A user without a
// live connection loses all of them without a query. On an error nothing has been changed.
std::expected<void, std::string> reconcile_user_subscriptions(const AppState& state, std::string_view user_id);

// Reconciles every user the broker lists as a member of the server; a member whose reconciliation
// fails keeps his subscriptions (logged).
void reconcile_connected_server_members(const AppState& state, std::string_view server_id);

}  // namespace tovik::ws
