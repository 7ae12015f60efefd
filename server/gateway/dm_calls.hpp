#pragma once

// Direct calls between two friends inside their conversation. The audio travels through the media
// server in the room "dm:<conversation id>"; the chat server only signals. A call lives in the
// broker's call table (never in the database), keyed by the conversation: ringing from
// "dm_call_start" until the callee's "dm_call_accept", active afterwards, gone when removed.
//
//   "dm_call_start"          checks the conversation, the friendship and that nobody is busy, rings
//                            every connection of the callee ("dm_call_incoming") and answers the
//                            caller's connection ("dm_call_started").
//   "dm_call_accept"         by the callee only: mints one token per participant for the same room
//                            and key and sends each his own ("dm_call_accepted").
//   "dm_call_reject"         withdraws or declines a ringing call ("dm_call_rejected" to the other).
//   "dm_call_end"            ends a ringing or active call ("dm_call_ended" to the other).
//   "dm_call_connect_failed" a participant could not reach the media server: the call ends with
//                            "dm_call_failed" "peer_connect_failed" for both.
//
// Refusals are "dm_call_failed" {dm_channel_id, code, message} on the requesting connection. Every
// answer goes to the connection a participant calls from, or to all his connections once that one
// has ended or stalled. Whoever removes a call reports its end, so an ending is told once.

#include <optional>
#include <string_view>

#include "server/base/app_state.hpp"
#include "server/gateway/connection.hpp"
#include "shared/model/ws_client.hpp"

namespace tovik::gateway {

void handle_dm_call_start(const ConnectionContext& connection, const model::ws_client::DmCallStart& message);
void handle_dm_call_accept(const ConnectionContext& connection, const model::ws_client::DmCallAccept& message);
void handle_dm_call_reject(const ConnectionContext& connection, const model::ws_client::DmCallReject& message);
void handle_dm_call_end(const ConnectionContext& connection, const model::ws_client::DmCallEnd& message);
void handle_dm_call_connect_failed(const ConnectionContext& connection,
                                   const model::ws_client::DmCallConnectFailed& message);

// Delivery to one participant: through `connection` when given and still taking frames, otherwise
// to every live connection of the user.
void send_to_user_or_session(const AppState& state, std::string_view user_id, const std::optional<ws::WsSender>& connection,
                             const model::WsServerMessage& message);

// Part of the clean-up after a user's last connection closed: ends each of his calls, ringing or
// active, with "dm_call_ended" to the other participant.
void end_dm_calls_of_departed_user(const AppState& state, std::string_view user_id);

}  // namespace tovik::gateway
