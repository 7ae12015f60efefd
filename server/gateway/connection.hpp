#pragma once

// A gateway connection from its first frame to its end: the identity its token gives, the start
// (registration, subscriptions, presence and the snapshots), the context the message handlers read
// and the clean-up after the read loop stops.
//
//   auto identity = gateway::authenticate(state, first_frame);     // nothing: close without a reason
//   auto started = gateway::start_connection(state_ptr, *identity, gateway::take_connection_id());
//   ... the read loop (client_messages.hpp) ...
//   auto removed = gateway::end_connection(started.context, "read loop ended");
//   ... the grace period (AppState::timings) later, when `removed` was his last connection:
//   gateway::end_grace_period(state, user_id, removed.disconnect_generation);

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "server/base/app_state.hpp"
#include "server/ws/broker.hpp"

namespace tovik::gateway {

// The largest frame a connection reads; the gateway's timings (first-frame wait, ping, read time-out,
// rate window, grace) are AppState::timings.
inline constexpr std::size_t max_message_bytes = 65536;

// Ids of upgraded connections, taken before authentication; used in diagnostic lines only.
extern std::atomic<std::uint64_t> NEXT_WS_CONN_ID;
std::uint64_t take_connection_id();

// What a connection's message handlers know of it.
struct ConnectionContext {
  std::shared_ptr<const AppState> state;
  std::string user_id;
  std::string username;  // from the access token
  ws::WsSender sender;
  std::uint64_t connection_id = 0;
};

struct Identity {
  std::string user_id;
  std::string username;
};

// The steps below that touch the database block: the transport runs them on its blocking pool,
// never on a connection's strand.

// Reads the first frame's text ({"type":"auth","data":{"token":...}}) and checks the token and its
// version. Nothing when anything is wrong; the caller closes without a reason.
std::optional<Identity> authenticate(const AppState& state, std::string_view first_frame);

struct StartedConnection {
  ConnectionContext context;
  ws::FrameReceiver receiver;
};

// Registers the connection, reconciles the user's subscriptions, announces his presence and queues
// the presence, activity, voice-state and stream snapshots. With `hand_over`, the receiver goes to it
// as soon as the connection is registered (so a writer can drain the queue while the rest of the
// start runs; the frames and their order are the same) and the result's receiver is left empty.
StartedConnection start_connection(std::shared_ptr<const AppState> state, Identity identity,
                                   std::uint64_t connection_id,
                                   const std::function<void(ws::FrameReceiver)>& hand_over = {});

// After the read loop stopped (the writer already ended): removes the connection and, when it was
// the user's last, drops his subscriptions and tells his co-members he is offline.
ws::RemovedConnection end_connection(const ConnectionContext& connection, std::string_view reason);

// The part of end_connection after the user's last connection went: drops his subscriptions and
// announces him offline to his co-members, unless he has connected again meanwhile, in which case
// his subscriptions are reconciled for the new connection instead.
void clean_up_after_last_connection(const AppState& state, std::string_view user_id);

// The grace period after the user's last connection ended has run out (`disconnect_generation` is
// that disconnection's): unless he is back, his voice state and stream end. Blocks on the database.
void end_grace_period(const AppState& state, std::string_view user_id, std::uint64_t disconnect_generation);

}  // namespace tovik::gateway
