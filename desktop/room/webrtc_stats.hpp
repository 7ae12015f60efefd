#pragma once

// Statistics of the published screen track, from webrtcbin's report and the encoder's own
// counters (webrtcbin knows packets and bytes; frames, key frames and encode times are counted
// where the pictures enter the encoder and leave it).
//
//   auto counters = std::make_shared<EncoderCounters>();
//   counters->note_pushed(pts);                          // a picture enters the encoder
//   counters->note_encoded(pts, bytes, key_frame);       // its encoded frame comes out
//   StatsReport track = outbound_report(stats, counters->snapshot(), size);
//   StatsReport path = transport_report(stats, relays);  // transports, candidate pairs, candidates

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gst/gst.h>

#include "desktop/streaming/media_room.hpp"

namespace tovik_app {

// The name the statistics give the encoder of this build.
inline constexpr std::string_view encoder_implementation = "OpenH264";

class EncoderCounters {
 public:
  struct Snapshot {
    std::uint32_t frames_encoded = 0;
    std::uint32_t key_frames_encoded = 0;
    std::uint64_t bytes_encoded = 0;
    double total_encode_time = 0;  // seconds
    double frames_per_second = 0;  // over the last second
    std::uint64_t target_bitrate = 0;
  };

  void note_pushed(GstClockTime pts);
  void note_encoded(GstClockTime pts, std::size_t bytes, bool key_frame);
  void set_target_bitrate(std::uint64_t bits_per_second);
  Snapshot snapshot() const;

 private:
  using Clock = std::chrono::steady_clock;
  mutable std::mutex mutex_;
  std::deque<std::pair<GstClockTime, Clock::time_point>> in_flight_;
  mutable std::deque<Clock::time_point> recent_;
  Snapshot totals_;
};

StatsReport outbound_report(const GstStructure* stats, const EncoderCounters::Snapshot& counters, Size size);
// The TURN servers of the connection, by host, with the protocol that reaches them.
struct TurnRelay {
  std::string host;
  std::string protocol;  // "udp", "tcp" or "tls"
};
StatsReport transport_report(const GstStructure* stats, const std::vector<TurnRelay>& relays);

}  // namespace tovik_app
