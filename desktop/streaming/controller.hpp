#pragma once

// The adaptive bitrate controller of a running share: every period (5 s) it reads the track's
// and the publisher connection's statistics and adjusts the main layer's ceiling (bitrate.hpp),
// telling the web client about the encoder in use ("streaming-encoder") and the connection
// path ("streaming-relayed").
//
//   BitrateController controller(room, emit, {.ceiling = c, .software_cap = s, .relay_cap = r});
//   controller.tick();                                   // one decision (tests call it directly)
//   spawn_adaptive_bitrate_controller(room, emit, stop, limits, std::chrono::seconds(5));
//
// A ceiling that is unchanged is not applied again except once a minute (every 12th tick) while
// it is below the maximum; a failed apply (no sender yet) is retried at the next tick.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "desktop/capture/events.hpp"
#include "desktop/capture/preview.hpp"
#include "desktop/streaming/bitrate.hpp"
#include "desktop/streaming/media_room.hpp"

namespace tovik_app {

struct BitrateLimits {
  std::uint64_t ceiling = 0;
  std::uint64_t software_cap = 0;
  std::uint64_t relay_cap = 0;
};

class BitrateController {
 public:
  BitrateController(std::shared_ptr<MediaRoom> room, EventSink emit, BitrateLimits limits);
  ~BitrateController();

  void tick();
  const AdaptState& state() const { return state_; }
  std::uint32_t changes() const { return changes_; }

 private:
  void watch_encoder(const OutboundRtpStats& entry);
  void watch_path();

  std::shared_ptr<MediaRoom> room_;
  EventSink emit_;
  BitrateLimits limits_;
  AdaptState state_;
  std::uint64_t ticks_ = 0;
  std::string last_encoder_;
  std::optional<bool> last_relayed_;
  std::optional<std::uint64_t> applied_;
  std::uint32_t changes_ = 0;
  std::optional<std::uint64_t> pending_;
};

void spawn_adaptive_bitrate_controller(std::shared_ptr<MediaRoom> room, EventSink emit, StopFlag stop,
                                       BitrateLimits limits, std::chrono::milliseconds period);

}  // namespace tovik_app
