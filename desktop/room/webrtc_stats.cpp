/*
 * Turns a webrtcbin statistics structure and the pipeline's own counts into the reports that the
 * bitrate code reads. Frames and packets are noted under one mutex, and snapshot() copies all
 * totals in one go, so the figures in a report belong together. Inputs and outputs are paired by
 * timestamp around the encoder and by order around the send queue, so both must be noted in stream
 * order. The report functions hold no state and join entries by their ids.
 */
#include "desktop/room/webrtc_stats.hpp"

#include <map>

#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

namespace tovik_app {
namespace {

// Bounds the frames waiting for their encoded counterpart, as one the encoder drops never gets
// any. The 65th entry pushes out the oldest, whose encode time then goes unmeasured.
constexpr std::size_t max_in_flight = 64;

std::string text_field(const GstStructure* s, const char* name) {
  const char* value = gst_structure_get_string(s, name);
  return value != nullptr ? value : "";
}

// Going through double lets one reader serve whatever numeric type a field holds. A missing or
// unconvertible field reads as zero, so a caller that must tell absence from zero has to check for
// the field itself.
template <class T>
T number_field(const GstStructure* s, const char* name) {
  const GValue* value = gst_structure_get_value(s, name);
  if (value == nullptr) return T{};
  GValue converted = G_VALUE_INIT;
  g_value_init(&converted, G_TYPE_DOUBLE);
  if (!g_value_transform(value, &converted)) return T{};
  return static_cast<T>(g_value_get_double(&converted));
}

// Calls `visit(type, entry)` for every entry of a webrtcbin report.
template <class F>
void each_entry(const GstStructure* stats, F visit) {
  const int count = gst_structure_n_fields(stats);
  for (int i = 0; i < count; ++i) {
    const GValue* value = gst_structure_get_value(stats, gst_structure_nth_field_name(stats, i));
    if (value == nullptr || !GST_VALUE_HOLDS_STRUCTURE(value)) continue;
    const GstStructure* entry = gst_value_get_structure(value);
    GstWebRTCStatsType type;
    if (!gst_structure_get(entry, "type", GST_TYPE_WEBRTC_STATS_TYPE, &type, nullptr)) continue;
    visit(type, entry);
  }
}

// The engine does not say how it reaches a relay; the TURN server of that address does.
std::string relay_protocol_of(const std::vector<TurnRelay>& relays, const std::string& server) {
  std::string found;
  for (const TurnRelay& relay : relays) {
    if (relay.host != server) continue;
    // A host listed under both udp and tls gives an empty string, while the same protocol listed
    // twice still counts as one answer.
    if (!found.empty() && found != relay.protocol) return {};  // two ways to one server: unknown
    found = relay.protocol;
  }
  return found;
}

}  // namespace

void EncoderCounters::note_offered() {
  std::lock_guard lock(mutex_);
  ++totals_.frames_offered;
}

void EncoderCounters::note_encoder_input(GstClockTime pts) {
  std::lock_guard lock(mutex_);
  ++totals_.frames_into_encoder;
  in_encoder_.emplace_back(pts, now_());
  while (in_encoder_.size() > max_in_flight) in_encoder_.pop_front();
}

void EncoderCounters::note_encoded(GstClockTime pts, std::size_t bytes, bool key_frame) {
  // Read before taking the mutex, so that waiting for the lock does not count as encode time.
  const auto now = now_();
  std::lock_guard lock(mutex_);
  ++totals_.frames_encoded;
  if (key_frame) ++totals_.key_frames_encoded;
  totals_.bytes_encoded += bytes;
  while (!in_encoder_.empty() && in_encoder_.front().first < pts) in_encoder_.pop_front();
  // Older timestamps were just discarded as frames that gave no output, which relies on timestamps
  // rising. With 0, 33 and 66 ms waiting, an output at 66 drops the first two and times the third.
  // An output without a match still counts as encoded but adds no encode time.
  if (!in_encoder_.empty() && in_encoder_.front().first == pts) {
    totals_.total_encode_time += std::chrono::duration<double>(now - in_encoder_.front().second).count();
    in_encoder_.pop_front();
  }
  recent_.push_back(now);
}

void EncoderCounters::note_packet_queued() {
  std::lock_guard lock(mutex_);
  queued_packets_.push_back(now_());
}

void EncoderCounters::note_packet_sent() {
  const auto now = now_();
  std::lock_guard lock(mutex_);
  // The oldest queued time is taken as this packet's, which holds for a first-in, first-out queue.
  // A send with nothing queued is ignored, so packets_sent stays equal to the number of delays
  // summed.
  if (queued_packets_.empty()) return;
  totals_.total_packet_send_delay += std::chrono::duration<double>(now - queued_packets_.front()).count();
  ++totals_.packets_sent;
  queued_packets_.pop_front();
}

void EncoderCounters::set_target_bitrate(std::uint64_t bits_per_second) {
  std::lock_guard lock(mutex_);
  totals_.target_bitrate = bits_per_second;
}

// The frame rate is the number of outputs no more than a second old: 30 of them read as 30.0.
// Older ones are trimmed here, which is why recent_ is mutable. The rate is set on the copy alone.
EncoderCounters::Snapshot EncoderCounters::snapshot() const {
  const auto now = now_();
  std::lock_guard lock(mutex_);
  while (!recent_.empty() && now - recent_.front() > std::chrono::seconds(1)) recent_.pop_front();
  Snapshot out = totals_;
  out.frames_per_second = static_cast<double>(recent_.size());
  return out;
}

StatsReport outbound_report(const GstStructure* stats, const EncoderCounters::Snapshot& counters, Size size,
                            std::string_view implementation) {
  StatsReport report;
  // The receiver's reports on our stream, by the id of the outbound entry they describe.
  std::map<std::string, std::pair<double, double>> received;  // loss fraction, round trip
  // Collected in a pass of its own, since a receiver's report may come after the outbound entry it
  // describes.
  each_entry(stats, [&](GstWebRTCStatsType type, const GstStructure* entry) {
    if (type != GST_WEBRTC_STATS_REMOTE_INBOUND_RTP) return;
    received[text_field(entry, "local-id")] = {number_field<double>(entry, "fraction-lost"),
                                               number_field<double>(entry, "round-trip-time")};
  });
  each_entry(stats, [&](GstWebRTCStatsType type, const GstStructure* entry) {
    if (type != GST_WEBRTC_STATS_OUTBOUND_RTP) return;
    OutboundRtpStats out;
    out.rid = text_field(entry, "rid");
    out.frame_width = size.width;
    out.frame_height = size.height;
    out.target_bitrate = static_cast<double>(counters.target_bitrate);
    out.encoder_implementation = std::string(implementation);
    out.bytes_sent = number_field<std::uint64_t>(entry, "bytes-sent");
    out.nack_count = number_field<std::uint32_t>(entry, "nack-count");
    out.pli_count = number_field<std::uint32_t>(entry, "pli-count");
    out.frames_encoded = counters.frames_encoded;
    out.key_frames_encoded = counters.key_frames_encoded;
    out.frames_per_second = counters.frames_per_second;
    out.total_encode_time = counters.total_encode_time;
    // The engine's own figure where it keeps one; otherwise the time in the send queue.
    out.packets_sent = counters.packets_sent;
    out.total_packet_send_delay = counters.total_packet_send_delay;
    // Delay and packet count are replaced together, so dividing one by the other still gives a
    // mean over the same packets.
    if (gst_structure_has_field(entry, "total-packet-send-delay")) {
      out.total_packet_send_delay = number_field<double>(entry, "total-packet-send-delay");
      out.packets_sent = number_field<std::uint64_t>(entry, "packets-sent");
    }
    if (const auto report_of = received.find(text_field(entry, "id")); report_of != received.end()) {
      out.fraction_lost = report_of->second.first;
      out.round_trip_time = report_of->second.second;
    }
    report.outbound_rtp.push_back(std::move(out));
  });
  return report;
}

StatsReport transport_report(const GstStructure* stats, const std::vector<TurnRelay>& relays) {
  StatsReport report;
  each_entry(stats, [&](GstWebRTCStatsType type, const GstStructure* entry) {
    const std::string id = text_field(entry, "id");
    switch (type) {
      case GST_WEBRTC_STATS_TRANSPORT:
        report.transports.push_back({id, text_field(entry, "selected-candidate-pair-id")});
        break;
      case GST_WEBRTC_STATS_CANDIDATE_PAIR:
        report.candidate_pairs.push_back({id, text_field(entry, "local-candidate-id")});
        break;
      case GST_WEBRTC_STATS_LOCAL_CANDIDATE:
      case GST_WEBRTC_STATS_REMOTE_CANDIDATE: {
        // This webrtcbin swaps the two candidate kinds in its reports; the ids say which is ours.
        if (id.rfind("ice-candidate-local", 0) != 0 && id.rfind("ice-candidate-remote", 0) == 0) break;
        // An id starting with ice-candidate-local is kept even when typed remote. Ids without the
        // shared prefix give no such hint, so for them the reported type decides.
        if (id.rfind("ice-candidate-", 0) != 0 && type != GST_WEBRTC_STATS_LOCAL_CANDIDATE) break;
        std::string kind = text_field(entry, "candidate-type");
        std::string relay = text_field(entry, "relay-protocol");
        // This may stay empty; selected_relay_protocol reads an unknown protocol as udp.
        if (kind == "relay" && (relay.empty() || relay == "none")) relay = relay_protocol_of(relays, text_field(entry, "url"));
        report.local_candidates.push_back({id, std::move(kind), std::move(relay)});
        break;
      }
      default:
        break;
    }
  });
  // webrtcbin reports only the selected pair; without a transport that names it, that pair is it.
  const bool named = std::any_of(report.transports.begin(), report.transports.end(),
                                 [](const TransportStats& t) { return !t.selected_candidate_pair_id.empty(); });
  // With two or more pairs and no name, none is guessed; selected_relay_protocol then finds no
  // selected pair and reports the path as not relayed.
  if (!named && report.candidate_pairs.size() == 1) {
    report.transports.push_back({"transport", report.candidate_pairs.front().id});
  }
  return report;
}

}  // namespace tovik_app
