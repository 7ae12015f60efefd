#pragma once

// A route handler's turn for a call to an outside host (server/base/outside_calls.hpp). Taking it
// also hands the request's database connection back, since the call may take seconds and needs
// none; a later query takes one again.
//
//   auto turn = begin_outside_call(state, OutsideCall::gif_search, caller.user_id);
//   if (!turn) return http::refusal_response(turn.error());   // 503 "Too many GIF searches ..."
//   auto answer = state.http_client->get(url);

#include <expected>
#include <string_view>

#include "server/base/app_state.hpp"
#include "server/base/outside_calls.hpp"
#include "server/base/refusal.hpp"

namespace tovik::routes {

std::expected<OutsideCalls::Turn, Refusal> begin_outside_call(const AppState& state, OutsideCall kind,
                                                              std::string_view caller);

}  // namespace tovik::routes
