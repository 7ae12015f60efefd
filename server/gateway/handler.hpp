#pragma once

#include <span>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/base/app_state.hpp"
#include "server/http/message.hpp"
#include "server/http/route.hpp"
#include "server/ws/broker.hpp"
#include "server/ws/sharded_map.hpp"
#include "shared/json/writer.hpp"
#include "shared/model/ws_client.hpp"

namespace tovik::db {
class Pool;
struct Error;
}  // namespace tovik::db

namespace tovik::gateway {

// The gateway's limits; its timings (first-frame wait, ping, read time-out, rate window, grace)
// are AppState::timings.
inline constexpr std::size_t max_message_bytes = 65536;
inline constexpr std::uint32_t rate_limit_frames = 30;

// GET /ws when the request is no WebSocket upgrade (a valid upgrade goes to the transport's
// session): the upgrade rejection.
http::Response ws_handler(const AppState& state, http::Request& request);

// An Origin header value is allowed when it is visible ASCII (tab allowed) and equals one of the
// allowed origins byte for byte.
bool origin_allowed(const AppState& state, std::string_view origin);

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

// Text frames per window (AppState::timings.rate_window, 5 seconds when shipped).
class RateWindow {
 public:
  using Clock = std::chrono::steady_clock;
  RateWindow(Clock::time_point start, Clock::duration length) : start_(start), length_(length) {}
  // Counts a frame; false once more than 30 arrived in the current window.
  bool admit(Clock::time_point now);
  // True for the first refused frame of the current window only: a flood gets one "Rate limited"
  // answer per window, not one per frame.
  bool first_refusal();

 private:
  Clock::time_point start_;
  Clock::duration length_;
  std::uint32_t count_ = 0;
  bool refusal_told_ = false;
};

// The checks of one text frame, cheap enough for the connection's strand: the rate limit, the
// reading of the message and the answers that need no database ("ping", "unsubscribe_channel").
// Gives the message when it still has to be handled on the blocking pool.
std::optional<model::WsClientMessage> take_text_frame(const ConnectionContext& connection, RateWindow& window,
                                                      std::string_view text);

// Where a client message's handler runs: voice frames (join, leave, mute) on threads of their own,
// so that voice churn never holds up messages on the database threads; everything else on the
// blocking pool.
enum class Work : std::uint8_t { general, voice };
Work runs_on(const model::WsClientMessage& message);

// Handles one client message; failures are reported to the user as the message's handler says and
// never end the connection.
void handle_client_message(const ConnectionContext& connection, const model::WsClientMessage& message);

// After the read loop stopped (the writer already ended): removes the connection and, when it was
// the user's last, drops his subscriptions and tells his co-members he is offline.
ws::RemovedConnection end_connection(const ConnectionContext& connection, std::string_view reason);

// The part of end_connection after the user's last connection went: drops his subscriptions and
// announces him offline to his co-members, unless he has connected again meanwhile, in which case
// his subscriptions are reconciled for the new connection instead.
void clean_up_after_last_connection(const AppState& state, std::string_view user_id);

// The channels the user may view across all his servers.
std::expected<ws::IdSet, std::string> load_visible_server_channels(const AppState& state, std::string_view user_id);

// Sends "error" {"message": text} to every live connection of the user.
void send_error(const AppState& state, std::string_view user_id, std::string_view text);

void handle_soundboard_play(const AppState& state, std::string_view user_id, std::string_view channel_id,
                            std::string_view sound_id);

// The rows of this route group.
std::span<const http::Route> routes();

}  // namespace tovik::gateway
