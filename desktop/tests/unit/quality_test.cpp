// The quality-limitation reason of a media engine that does not report one, worked out from
// statistics as a share records them: a window of healthy counters, then the same share with a
// slow encoder, a lossy or congested link, a backed-up send queue or dropped pictures.

#include <gtest/gtest.h>

#include <vector>

#include "desktop/streaming/quality.hpp"

namespace tovik_app {
namespace {

// What one window of a 30 frames/s share adds to the running totals.
struct Window {
  double seconds = 2.0;
  std::uint64_t offered = 60;
  std::uint64_t dropped = 0;
  std::uint64_t encoded = 60;
  double encode_ms = 9.0;  // per frame
  std::uint64_t packets = 900;
  double send_delay_ms = 0.4;  // per packet
  std::optional<double> loss = 0.0;
  std::optional<double> rtt_ms = 24.0;
};

std::vector<QualitySample> totals(const std::vector<Window>& windows) {
  std::vector<QualitySample> samples{QualitySample{.seconds = 0, .fraction_lost = 0.0, .round_trip_seconds = 0.024}};
  for (const Window& w : windows) {
    QualitySample s = samples.back();
    s.seconds += w.seconds;
    s.frames_offered += w.offered;
    s.frames_dropped += w.dropped;
    s.frames_encoded += w.encoded;
    s.encode_seconds += w.encoded * w.encode_ms / 1000.0;
    s.packets_sent += w.packets;
    s.send_delay_seconds += w.packets * w.send_delay_ms / 1000.0;
    s.fraction_lost = w.loss;
    s.round_trip_seconds = w.rtt_ms ? std::optional(*w.rtt_ms / 1000.0) : std::nullopt;
    samples.push_back(s);
  }
  return samples;
}

TEST(QualityLimitation, ReasonsFromRecordedStatistics) {
  const Window healthy{};
  struct Case {
    std::string name;
    Window last;
    std::string reason;
  } cases[] = {
      {"healthy", healthy, "none"},
      {"the encoder takes 31 ms of a 33 ms frame", {.encode_ms = 31.0}, "cpu"},
      {"the encoder takes 25 ms", {.encode_ms = 25.0}, "none"},
      {"8 % lost at the receiver", {.loss = 0.08}, "bandwidth"},
      {"3 % lost", {.loss = 0.03}, "none"},
      {"round trip from 24 to 180 ms", {.rtt_ms = 180.0}, "bandwidth"},
      {"round trip tripled but only 48 ms more", {.rtt_ms = 72.0}, "none"},
      {"packets wait 140 ms to be sent", {.send_delay_ms = 140.0}, "bandwidth"},
      {"the wait grew by 30 ms", {.send_delay_ms = 30.4}, "bandwidth"},
      {"12 of 60 pictures dropped before the encoder", {.dropped = 12, .encoded = 48}, "cpu"},
      {"pictures dropped behind a blocked network", {.dropped = 20, .encoded = 40, .send_delay_ms = 400.0}, "bandwidth"},
      {"2 pictures dropped", {.dropped = 2, .encoded = 58}, "none"},
      {"no receiver report yet", {.loss = std::nullopt, .rtt_ms = std::nullopt}, "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QualityLimitation meter(30);
    for (const QualitySample& sample : totals({healthy, healthy, c.last})) meter.sample(sample);
    EXPECT_EQ(meter.reason(), c.reason);
  }
}

TEST(QualityLimitation, AReasonHoldsForItsWindowAndItsTimeIsCounted) {
  QualityLimitation meter(30);
  const auto samples = totals({Window{}, Window{.loss = 0.1}, Window{.seconds = 0.5}, Window{.seconds = 1.5}});
  meter.sample(samples[0]);
  meter.sample(samples[1]);
  EXPECT_EQ(meter.reason(), "none");
  meter.sample(samples[2]);
  EXPECT_EQ(meter.reason(), "bandwidth");
  // Half a second later the window is still open: the last window's reason stands.
  meter.sample(samples[3]);
  EXPECT_EQ(meter.reason(), "bandwidth");
  // Two seconds of a healthy link close the next window.
  meter.sample(samples[4]);
  EXPECT_EQ(meter.reason(), "none");
  EXPECT_EQ(meter.durations(), (std::map<std::string, double>{{"bandwidth", 2.0}, {"cpu", 0}, {"none", 4.0}, {"other", 0}}));
}

}  // namespace
}  // namespace tovik_app
