#pragma once

// Statistics of the published screen track, from webrtcbin's report and the pipeline's own
// counters (webrtcbin knows packets, bytes and the receiver's reports; frames, key frames, encode
// and send times are counted around the encoder and the send queue).
//
//   auto counters = std::make_shared<EncoderCounters>();
//   counters->note_offered();                            // a picture enters the pipeline
//   counters->note_encoder_input(pts);                   // the encoder takes it (after any queue)
//   counters->note_encoded(pts, bytes, key_frame);       // its encoded frame comes out
//   counters->note_packet_queued(); counters->note_packet_sent();   // around the send queue
//   StatsReport track = outbound_report(stats, counters->snapshot(), size, "OpenH264");
//   StatsReport path = transport_report(stats, relays);  // transports, candidate pairs, candidates
//
// The counters read the steady clock; a test hands them a clock of its own.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gst/gst.h>

#include "desktop/streaming/media_room.hpp"

namespace tovik_app {

class EncoderCounters {
 public:
  using Clock = std::chrono::steady_clock;
  explicit EncoderCounters(std::function<Clock::time_point()> now = Clock::now) : now_(std::move(now)) {}

  struct Snapshot {
    std::uint64_t frames_offered = 0;
    std::uint64_t frames_into_encoder = 0;
    std::uint32_t frames_encoded = 0;
    std::uint32_t key_frames_encoded = 0;
    std::uint64_t bytes_encoded = 0;
    double total_encode_time = 0;  // seconds, the encoder's own (no queue wait)
    double frames_per_second = 0;  // over the last second
    std::uint64_t target_bitrate = 0;
    std::uint64_t packets_sent = 0;        // left the send queue for the network
    double total_packet_send_delay = 0;    // seconds those packets waited there
  };

  void note_offered();
  void note_encoder_input(GstClockTime pts);
  void note_encoded(GstClockTime pts, std::size_t bytes, bool key_frame);
  void note_packet_queued();
  void note_packet_sent();
  void set_target_bitrate(std::uint64_t bits_per_second);
  Snapshot snapshot() const;

 private:
  std::function<Clock::time_point()> now_;
  mutable std::mutex mutex_;
  std::deque<std::pair<GstClockTime, Clock::time_point>> in_encoder_;
  std::deque<Clock::time_point> queued_packets_;
  mutable std::deque<Clock::time_point> recent_;
  Snapshot totals_;
};

StatsReport outbound_report(const GstStructure* stats, const EncoderCounters::Snapshot& counters, Size size,
                            std::string_view implementation);
// The TURN servers of the connection, by host, with the protocol that reaches them.
struct TurnRelay {
  std::string host;
  std::string protocol;  // "udp", "tcp" or "tls"
};
StatsReport transport_report(const GstStructure* stats, const std::vector<TurnRelay>& relays);

}  // namespace tovik_app
