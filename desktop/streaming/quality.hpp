#pragma once

// Why the encoder's quality is limited, derived from what the sending side measures, for a media
// engine that does not say it itself (webrtcbin never does). The adaptive controller reads the
// reason from the statistics as it would read the engine's own.
//
//   QualityLimitation meter(30);                       // the stream's frame rate
//   meter.sample(sample);                              // at every statistics read
//   entry.quality_limitation_reason = meter.reason();  // "none", "cpu" or "bandwidth"
//   entry.quality_limitation_durations = meter.durations();
//
// Samples carry running totals; a reason is worked out over a window of at least `window` between
// two samples and holds until the next window closes (a read inside a window answers the last
// one's). The rules for a window, in this order:
//   "cpu"        the encoder's own time per frame above 80 % of the frame interval;
//   "bandwidth"  the last receiver report's loss at 5 % or more; or its round-trip time at least
//                twice the least seen and 100 ms above it; or packets waiting to be sent 100 ms
//                on average, or 25 ms longer on average than in the window before;
//   "cpu"        more than 5 % (and at least 3) of the pictures given to the encoder dropped in
//                front of it, which the bandwidth rules did not explain (a blocked network also
//                backs the encoder up);
//   "none"       otherwise.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace tovik_app {

struct QualitySample {
  double seconds = 0;                 // when taken, on any steady clock
  std::uint64_t frames_offered = 0;   // pictures handed to the encoder's queue
  std::uint64_t frames_dropped = 0;   // of those, dropped before the encoder took them
  std::uint64_t frames_encoded = 0;
  double encode_seconds = 0;          // the encoder's own time for those frames
  std::uint64_t packets_sent = 0;
  double send_delay_seconds = 0;      // summed over those packets, from packetised to handed to the network
  std::optional<double> fraction_lost;       // of the last receiver report, 0 to 1
  std::optional<double> round_trip_seconds;  // of the last receiver report
};

struct QualityThresholds {
  double encode_share = 0.8;
  double loss = 0.05;
  double rtt_factor = 2.0;
  double rtt_rise_seconds = 0.1;
  double send_delay_seconds = 0.1;
  double send_delay_growth_seconds = 0.025;
  double drop_share = 0.05;
  std::uint64_t min_drops = 3;
};

class QualityLimitation {
 public:
  explicit QualityLimitation(double fps, std::chrono::milliseconds window = std::chrono::seconds(2),
                             QualityThresholds thresholds = {});

  void sample(const QualitySample& sample);
  const std::string& reason() const { return reason_; }
  // Seconds spent in each reason ("none", "cpu", "bandwidth", "other") over the closed windows.
  const std::map<std::string, double>& durations() const { return durations_; }

 private:
  std::string judge(const QualitySample& from, const QualitySample& to, std::optional<double> send_delay) const;

  double frame_interval_;
  double window_;
  QualityThresholds limits_;
  std::optional<QualitySample> window_start_;
  std::optional<double> previous_send_delay_;  // per packet, in the window before
  std::optional<double> least_rtt_;
  std::string reason_ = "none";
  std::map<std::string, double> durations_{{"bandwidth", 0}, {"cpu", 0}, {"none", 0}, {"other", 0}};
};

}  // namespace tovik_app
