#pragma once

// Friendships: rows of `friendships`, one per direction. A request is one row (requester, recipient,
// 'pending'); friends are two 'accepted' rows with the same created_at, the moment of acceptance.
// Requests are stored only when no row exists in either direction, and acceptance turns the request
// into both rows in one transaction, so a pair is always in exactly one of the three states. No row
// ever names the assistant; the friends list shows it first while the caller has it switched on.
//
// Real-time: "friend_request" {"from_user"} to the recipient, "friend_accepted" {"user"} to the
// requester, and on acceptance each side's presence to the other when it is not offline. Removing a
// friend (or withdrawing or refusing a request) also tears down the pair's direct conversation
// (dms::teardown_dm), in the same transaction as the friendship rows.

#include <span>

#include "server/base/app_state.hpp"
#include "server/http/message.hpp"
#include "server/http/route.hpp"

namespace tovik::routes::friends {

// GET /friends: accepted friends, the assistant first while switched on.
http::Response list_friends(const AppState& state, const http::Caller& caller, http::Request& request);
// GET /friends/pending: requests sent to the caller.
http::Response list_pending(const AppState& state, const http::Caller& caller, http::Request& request);
// GET /friends/outgoing: requests the caller sent.
http::Response list_outgoing(const AppState& state, const http::Caller& caller, http::Request& request);
// POST /friends/request: {"username"}, any letter case (204).
http::Response send_request(const AppState& state, const http::Caller& caller, http::Request& request);
// POST /friends/{user_id}/accept: the recipient accepts the request of {user_id} (204).
http::Response accept_request(const AppState& state, const http::Caller& caller, http::Request& request);
// POST /friends/{user_id}/reject: the recipient refuses it; the requester is not told (204).
http::Response reject_request(const AppState& state, const http::Caller& caller, http::Request& request);
// DELETE /friends/{user_id}: ends a friendship, or withdraws or refuses a request, and removes the
// pair's conversation unless it is blocked (204).
http::Response remove_friend(const AppState& state, const http::Caller& caller, http::Request& request);

// The rows of this route group.
std::span<const http::Route> routes();

}  // namespace tovik::routes::friends
