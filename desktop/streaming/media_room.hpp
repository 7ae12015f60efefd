#pragma once

// The media room a screen share publishes into, as the streaming session sees it: one interface
// with a scripted fake for tests (fake_room.hpp) and the real room on GStreamer's webrtcbin that
// speaks the media server's signalling protocol (desktop/room/).
//
//   auto room = connector.connect(url, token, options);        // or "why not", displayable
//   auto track = room->create_video_track("screen_share", {1920, 1080}, TrackHints{.text = false});
//   auto publication = room->publish(track, publish_options);   // sid and negotiated MIME type
//   track->push(frame);                                         // from the capture thread
//   room->set_max_bitrate(8'000'000);                           // the main layer's ceiling
//   room->publish_data(bytes, "cursor", /*reliable=*/false);
//   while (auto event = room->next_event()) { ... }             // nullopt: the room is gone
//   room->close();
//
// Every operation may be called from any thread. next_event has one reader.

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/capture/capture.hpp"
#include "desktop/capture/geometry.hpp"

namespace tovik_app {

struct IceServer {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;
};

struct RoomOptions {
  bool auto_subscribe = false;
  std::vector<IceServer> ice_servers;  // empty: the room's own defaults (those of the join answer)
  bool relay_only = false;
  std::optional<std::string> e2ee_shared_key;  // frame encryption with this shared key (UTF-8 bytes)
};

struct VideoEncoding {
  std::uint64_t max_bitrate = 0;
  double max_framerate = 0;
  Size size;  // 0 × 0: the track's size
};

enum class Degradation : std::uint8_t { maintain_resolution, disabled };

struct PublishOptions {
  std::string codec;  // "H264" or "AV1"
  VideoEncoding encoding;
  bool simulcast = false;
  std::optional<VideoEncoding> low_layer;
  Degradation degradation = Degradation::disabled;
};

struct Publication {
  std::string sid;
  std::string mime_type;  // "video/H264", ...; empty when not known
};

// One outbound RTP entry of the track's statistics.
struct OutboundRtpStats {
  std::string rid{};
  std::uint32_t frame_width = 0;
  std::uint32_t frame_height = 0;
  double target_bitrate = 0;
  std::string encoder_implementation{};
  std::string quality_limitation_reason = "none";
  std::map<std::string, double> quality_limitation_durations{};
  std::uint32_t quality_limitation_resolution_changes = 0;
  std::uint64_t bytes_sent = 0;
  std::uint32_t frames_encoded = 0;
  std::uint32_t key_frames_encoded = 0;
  double frames_per_second = 0;
  std::uint32_t nack_count = 0;
  std::uint32_t pli_count = 0;
  bool power_efficient_encoder = false;
  double total_encode_time = 0;
  double total_packet_send_delay = 0;
  // Besides what the web client sees: what the reason above can be worked out from.
  std::uint64_t packets_sent = 0;
  std::optional<double> fraction_lost{};    // of the receiver's last report
  std::optional<double> round_trip_time{};  // seconds, of the receiver's last report
};

struct TransportStats {
  std::string id;
  std::string selected_candidate_pair_id;  // empty when none
};

struct CandidatePairStats {
  std::string id;
  std::string local_candidate_id;
};

struct LocalCandidateStats {
  std::string id;
  std::string candidate_type;  // "host", "srflx", "prflx", "relay"
  std::string relay_protocol;  // "udp", "tcp", "tls" for a relay; may be empty
};

struct StatsReport {
  std::vector<OutboundRtpStats> outbound_rtp;
  std::vector<TransportStats> transports;
  std::vector<CandidatePairStats> candidate_pairs;
  std::vector<LocalCandidateStats> local_candidates;
};

struct RoomEvent {
  enum class Kind : std::uint8_t { reconnecting, reconnected, disconnected, other };
  Kind kind = Kind::other;
  std::string reason;  // disconnected: why, as the room names it
};

struct TrackHints {
  bool text = false;  // content hint "text": sharp detail over motion
};

class LocalVideoTrack : public VideoSink {
 public:
  virtual const std::string& name() const = 0;
  virtual Size size() const = 0;
};

class MediaRoom {
 public:
  virtual ~MediaRoom() = default;

  virtual std::string name() const = 0;
  virtual std::string local_identity() const = 0;

  virtual std::shared_ptr<LocalVideoTrack> create_video_track(std::string name, Size size, TrackHints hints) = 0;
  virtual std::expected<Publication, std::string> publish(const std::shared_ptr<LocalVideoTrack>& track,
                                                          const PublishOptions& options) = 0;
  // Sets the main layer's maximum bitrate; false when the track has no sender.
  virtual bool set_max_bitrate(std::uint64_t bits_per_second) = 0;
  virtual std::expected<StatsReport, std::string> track_stats() = 0;
  virtual std::expected<StatsReport, std::string> publisher_stats() = 0;
  // Sends to every other participant; returns once handed over (failures are the caller's to ignore).
  virtual std::expected<void, std::string> publish_data(std::string_view payload, std::string_view topic,
                                                        bool reliable) = 0;
  // The next room event; nullopt once the room is closed and every event was read.
  virtual std::optional<RoomEvent> next_event() = 0;
  virtual void close() = 0;
};

class MediaConnector {
 public:
  virtual ~MediaConnector() = default;
  virtual std::expected<std::shared_ptr<MediaRoom>, std::string> connect(std::string_view url, std::string_view token,
                                                                         const RoomOptions& options) = 0;
  // The video encoder backends the media engine can use ("software", "hardware", ...).
  virtual std::vector<std::string> encoder_backends() = 0;
};

}  // namespace tovik_app
