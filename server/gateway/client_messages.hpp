#pragma once

// What a connection's read loop does with each text frame after the first: the rate limit and the
// reading on the connection's strand, then the handler of the message on the thread its work needs.
//
//   gateway::RateWindow window(now, state.timings.rate_window);
//   if (auto message = gateway::take_text_frame(connection, window, text)) {
//     // on the pool runs_on(*message) names:
//     gateway::handle_client_message(connection, *message);
//   }

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "server/base/app_state.hpp"
#include "server/gateway/connection.hpp"
#include "shared/model/ws_client.hpp"

namespace tovik::gateway {

inline constexpr std::uint32_t rate_limit_frames = 30;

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

// A soundboard clip played in a voice channel: "soundboard_play" to the channel's other occupants
// when the player is in the channel and the clip belongs to its server; nothing otherwise.
void handle_soundboard_play(const AppState& state, std::string_view user_id, std::string_view channel_id,
                            std::string_view sound_id);

}  // namespace tovik::gateway
