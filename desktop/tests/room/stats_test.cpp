// Statistics of the sent track: the counters kept around the encoder and the send queue (the
// encoder's own time, without the wait in the queue in front of it; each packet's wait to be sent),
// and the outbound entry built from a webrtcbin report, with the receiver's report on it and the
// engine's own send delay where it keeps one.

#include <gtest/gtest.h>

#include <gst/gst.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

#include "desktop/room/webrtc_stats.hpp"

namespace tovik_app {
namespace {

using namespace std::chrono_literals;
using Clock = EncoderCounters::Clock;

constexpr GstClockTime frame(int n) { return static_cast<GstClockTime>(n) * GST_SECOND / 30; }

TEST(EncoderCounters, EncodeTimeLeavesOutTheQueueAndEachPacketKeepsItsOwnWait) {
  Clock::time_point now{};
  EncoderCounters counters([&] { return now; });
  const auto at = [&](std::chrono::milliseconds t) { now = Clock::time_point{} + t; };

  // Picture 0 waits 40 ms in the queue, then takes the encoder 10 ms.
  at(0ms), counters.note_offered();
  at(40ms), counters.note_encoder_input(frame(0));
  at(50ms), counters.note_encoded(frame(0), 5000, true);
  // Picture 1 enters and the encoder drops it; picture 2 takes it 12 ms.
  at(33ms), counters.note_offered();
  at(66ms), counters.note_offered();
  at(60ms), counters.note_encoder_input(frame(1));
  at(70ms), counters.note_encoder_input(frame(2));
  at(82ms), counters.note_encoded(frame(2), 800, false);
  // An encoded frame whose picture was never seen going in adds no time.
  at(90ms), counters.note_encoded(frame(9), 700, false);

  // Three packets wait 5, 9 and 10 ms, sent in the order they were queued; a packet seen leaving
  // that was never seen queued counts for nothing.
  at(100ms), counters.note_packet_queued();
  at(101ms), counters.note_packet_queued();
  at(102ms), counters.note_packet_queued();
  at(105ms), counters.note_packet_sent();
  at(110ms), counters.note_packet_sent();
  at(112ms), counters.note_packet_sent();
  at(113ms), counters.note_packet_sent();

  at(500ms);
  EncoderCounters::Snapshot seen = counters.snapshot();
  EXPECT_EQ(seen.frames_offered, 3u);
  EXPECT_EQ(seen.frames_into_encoder, 3u);
  EXPECT_EQ(seen.frames_encoded, 3u);
  EXPECT_EQ(seen.key_frames_encoded, 1u);
  EXPECT_EQ(seen.bytes_encoded, 6500u);
  EXPECT_NEAR(seen.total_encode_time, 0.022, 1e-9);
  EXPECT_EQ(seen.packets_sent, 3u);
  EXPECT_NEAR(seen.total_packet_send_delay, 0.024, 1e-9);
  EXPECT_EQ(seen.frames_per_second, 3.0);
  // The rate counts the last second only.
  at(1085ms);
  EXPECT_EQ(counters.snapshot().frames_per_second, 1.0);
  at(2s);
  EXPECT_EQ(counters.snapshot().frames_per_second, 0.0);
}

// A webrtcbin report with one outbound entry and the receiver's reports.
struct Report {
  GstStructure* stats = gst_structure_new_empty("application/x-webrtc-stats");
  Report() { gst_init(nullptr, nullptr); }
  ~Report() { gst_structure_free(stats); }
  void add(const char* id, GstStructure* entry) {
    gst_structure_set(entry, "id", G_TYPE_STRING, id, nullptr);
    gst_structure_set(stats, id, GST_TYPE_STRUCTURE, entry, nullptr);
    gst_structure_free(entry);
  }
};

GstStructure* outbound(bool with_send_delay) {
  GstStructure* entry = gst_structure_new("outbound-rtp", "type", GST_TYPE_WEBRTC_STATS_TYPE, GST_WEBRTC_STATS_OUTBOUND_RTP,
                                          "bytes-sent", G_TYPE_UINT64, static_cast<guint64>(120000), "nack-count",
                                          G_TYPE_UINT, 3u, "pli-count", G_TYPE_UINT, 2u, nullptr);
  if (with_send_delay) {
    gst_structure_set(entry, "packets-sent", G_TYPE_UINT64, static_cast<guint64>(400), "total-packet-send-delay",
                      G_TYPE_DOUBLE, 0.8, nullptr);
  }
  return entry;
}

GstStructure* receiver_report(const char* about, double lost, double round_trip) {
  return gst_structure_new("remote-inbound-rtp", "type", GST_TYPE_WEBRTC_STATS_TYPE, GST_WEBRTC_STATS_REMOTE_INBOUND_RTP,
                           "local-id", G_TYPE_STRING, about, "fraction-lost", G_TYPE_DOUBLE, lost, "round-trip-time",
                           G_TYPE_DOUBLE, round_trip, nullptr);
}

TEST(OutboundReport, TheEnginesSendDelayAndTheReceiversReportOnThisStream) {
  struct Case {
    std::string name;
    bool engine_send_delay;
    const char* report_about;  // nullptr: no receiver report yet
    std::uint64_t packets_sent;
    double send_delay;
    std::optional<double> lost;
    std::optional<double> round_trip;
  } cases[] = {
      {"the engine keeps the send delay", true, "out", 400, 0.8, 0.05, 0.03},
      {"the send queue's own count", false, "out", 350, 0.2, 0.05, 0.03},
      {"a report on another stream", true, "other", 400, 0.8, std::nullopt, std::nullopt},
      {"no report yet", false, nullptr, 350, 0.2, std::nullopt, std::nullopt},
  };
  EncoderCounters::Snapshot counters{.frames_encoded = 90,
                                     .key_frames_encoded = 2,
                                     .total_encode_time = 0.9,
                                     .frames_per_second = 29,
                                     .target_bitrate = 4'000'000,
                                     .packets_sent = 350,
                                     .total_packet_send_delay = 0.2};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Report report;
    report.add("out", outbound(c.engine_send_delay));
    if (c.report_about != nullptr) report.add("remote", receiver_report(c.report_about, 0.05, 0.03));
    const StatsReport built = outbound_report(report.stats, counters, {1280, 720}, "OpenH264");
    ASSERT_EQ(built.outbound_rtp.size(), 1u);
    const OutboundRtpStats& out = built.outbound_rtp.front();
    EXPECT_EQ(out.bytes_sent, 120000u);
    EXPECT_EQ(out.nack_count, 3u);
    EXPECT_EQ(out.pli_count, 2u);
    EXPECT_EQ(out.frame_width, 1280u);
    EXPECT_EQ(out.frames_encoded, 90u);
    EXPECT_EQ(out.key_frames_encoded, 2u);
    EXPECT_EQ(out.total_encode_time, 0.9);
    EXPECT_EQ(out.target_bitrate, 4'000'000);
    EXPECT_EQ(out.encoder_implementation, "OpenH264");
    EXPECT_EQ(out.packets_sent, c.packets_sent);
    EXPECT_EQ(out.total_packet_send_delay, c.send_delay);
    EXPECT_EQ(out.fraction_lost, c.lost);
    EXPECT_EQ(out.round_trip_time, c.round_trip);
  }
}

}  // namespace
}  // namespace tovik_app
