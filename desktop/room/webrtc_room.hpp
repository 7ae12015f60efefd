#pragma once

// The media room of this build: a participant of a media-server room, joined over the signalling
// socket, publishing one H.264 screen track and the data channels through GStreamer's webrtcbin.
//
//   WebrtcConnector media(EngineOptions{});
//   auto room = media.connect("wss://media.example", token, options);   // joined, or why not
//   auto track = (*room)->create_video_track("screen_share", {1920, 1080}, {});
//   auto publication = (*room)->publish(track, options);                // offer, answer, ICE
//   track->push(frame);                                                  // into the encoder
//
// Frames go appsrc → encoder (encoder.hpp: VA-API when the machine has it, else openh264) →
// h264parse → (frame encryption) → rtph264pay → webrtcbin. A
// frame's pixels are held by the pipeline until the encoder is done with them, then the frame
// returns to its pool. Room events: a dropped signalling socket gives "reconnecting", then
// "reconnected" once the session was resumed or "disconnected" ("SignalClose") when it could not
// be; a leave from the server gives "disconnected" with its reason; close gives
// "disconnected" ("ClientInitiated") and then the end of the event stream.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "desktop/streaming/media_room.hpp"

namespace tovik_app {

struct EngineOptions {
  // Addresses ICE gathers host candidates from; empty: every interface. Tests keep it to loopback.
  std::vector<std::string> local_addresses;
  std::chrono::milliseconds timeout{15'000};          // join, track acceptance, answer
  // The least time over which the statistics work out why the encoder's quality is limited.
  std::chrono::milliseconds quality_window{2'000};
  std::vector<std::chrono::milliseconds> resume_delays{std::chrono::milliseconds(500), std::chrono::seconds(1),
                                                       std::chrono::seconds(2)};
};

class WebrtcConnector final : public MediaConnector {
 public:
  explicit WebrtcConnector(EngineOptions engine);
  std::expected<std::shared_ptr<MediaRoom>, std::string> connect(std::string_view url, std::string_view token,
                                                                 const RoomOptions& options) override;
  // "software" (openh264), and "hardware" when the machine has a VA-API H.264 encoder that opens.
  std::vector<std::string> encoder_backends() override;

 private:
  EngineOptions engine_;
};

}  // namespace tovik_app
