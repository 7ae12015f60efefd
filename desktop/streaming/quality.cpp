/*
 * Turns running totals into a reason per window: the first sample opens a window, and the first
 * one at least `window_` later is judged against it and opens the next.
 */
#include "desktop/streaming/quality.hpp"

#include <algorithm>

namespace tovik_app {

QualityLimitation::QualityLimitation(double fps, std::chrono::milliseconds window, QualityThresholds thresholds)
    : frame_interval_(1.0 / std::max(fps, 1.0)),
      window_(std::chrono::duration<double>(window).count()),
      limits_(thresholds) {}

void QualityLimitation::sample(const QualitySample& sample) {
  // A zero round trip is left out, since a least value of 0 would make the factor test in judge
  // pass for any later reading.
  if (sample.round_trip_seconds && *sample.round_trip_seconds > 0) {
    least_rtt_ = std::min(least_rtt_.value_or(*sample.round_trip_seconds), *sample.round_trip_seconds);
  }
  if (!window_start_) {
    window_start_ = sample;
    return;
  }
  const double elapsed = sample.seconds - window_start_->seconds;
  if (elapsed < window_) return;
  std::optional<double> send_delay;
  if (sample.packets_sent > window_start_->packets_sent) {
    send_delay = (sample.send_delay_seconds - window_start_->send_delay_seconds) /
                 static_cast<double>(sample.packets_sent - window_start_->packets_sent);
  }
  reason_ = judge(*window_start_, sample, send_delay);
  // The whole elapsed time goes to the reason just found. The previous delay is replaced only
  // after judge has compared against it, and a window without packets leaves it as it was.
  durations_[reason_] += elapsed;
  if (send_delay) previous_send_delay_ = send_delay;
  window_start_ = sample;
}

std::string QualityLimitation::judge(const QualitySample& from, const QualitySample& to,
                                     std::optional<double> send_delay) const {
  // A total that went backwards counts as no progress instead of wrapping around to a huge
  // unsigned difference.
  const std::uint64_t encoded = to.frames_encoded - std::min(to.frames_encoded, from.frames_encoded);
  if (encoded > 0) {
    const double per_frame = (to.encode_seconds - from.encode_seconds) / static_cast<double>(encoded);
    // At 30 fps the interval is 33.3 ms, so by default more than about 26.7 ms of encoding per
    // frame means "cpu".
    if (per_frame > limits_.encode_share * frame_interval_) return "cpu";
  }

  if (to.fraction_lost && *to.fraction_lost >= limits_.loss) return "bandwidth";
  // Both tests must hold: with a least value of 40 ms, 120 ms is three times as long but only 80
  // ms above it and passes, while 140 ms counts.
  if (to.round_trip_seconds && least_rtt_ && *to.round_trip_seconds >= limits_.rtt_factor * *least_rtt_ &&
      *to.round_trip_seconds - *least_rtt_ >= limits_.rtt_rise_seconds) {
    return "bandwidth";
  }
  if (send_delay) {
    if (*send_delay >= limits_.send_delay_seconds) return "bandwidth";
    if (previous_send_delay_ && *send_delay - *previous_send_delay_ >= limits_.send_delay_growth_seconds) {
      return "bandwidth";
    }
  }

  const std::uint64_t offered = to.frames_offered - std::min(to.frames_offered, from.frames_offered);
  const std::uint64_t dropped = to.frames_dropped - std::min(to.frames_dropped, from.frames_dropped);
  // By default, 2 drops out of 20 are too few to count, and 4 out of 60 exceed the share of 3.
  if (dropped >= limits_.min_drops && static_cast<double>(dropped) > limits_.drop_share * static_cast<double>(offered)) {
    return "cpu";
  }
  return "none";
}

}  // namespace tovik_app
