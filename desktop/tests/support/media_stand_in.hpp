#pragma once

// A stand-in for the media server on loopback: it speaks the signalling protocol over a WebSocket
// at "/rtc", checks the access token, answers the join and the track request, and answers the
// publisher's offer with a second webrtcbin that decodes the video (decrypting it first when it
// has the room's media key) and reads the data channels.
//
//   MediaStandIn media({.token = "t0ken"});
//   auto room = connector.connect(media.url(), "t0ken", options);
//   ... publish and push frames ...
//   EXPECT_TRUE(media.wait_for_frames(20));
//   media.request_key_frame();                         // as a late viewer does
//   media.send_leave(livekit::SERVER_SHUTDOWN);       // or media.drop_socket()
//
// ICE on both sides gathers from loopback only.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "desktop/room/frame_cryptor.hpp"
#include "desktop/room/glib_loop.hpp"
#include "signal.pb.h"

namespace tovik_app {

struct StandInScript {
  std::string token = "stand-in-token";
  std::string room = "server:s1:channel:c1";
  std::string identity = "user-1";
  std::optional<std::string> e2ee_key{};  // decrypt received frames with this key
  bool refuse_resumes = false;
  bool offer_subscriber = false;  // offer the subscriber connection after the join, as servers do
  int ping_interval = 0;          // seconds, in the join answer (0: no pings)
  int ping_timeout = 0;
  bool answer_pings = true;
};

class MediaStandIn {
 public:
  explicit MediaStandIn(StandInScript script);
  ~MediaStandIn();

  std::string url() const { return url_; }

  struct Seen {
    int joins = 0;
    int refused = 0;  // wrong token or refused resumes
    int resumes = 0;
    bool client_left = false;
    std::optional<livekit::AddTrackRequest> track;
    std::size_t decoded_frames = 0;
    int decoded_width = 0;
    int decoded_height = 0;
    std::size_t undecryptable = 0;
    std::vector<std::string> cursor_messages;
    std::vector<std::string> data_topics;
    bool subscriber_connected = false;
    int pings = 0;
  };
  Seen seen() const;
  // Waits until `ready(seen)` holds.
  bool wait(const std::function<bool(const Seen&)>& ready, std::chrono::milliseconds timeout = std::chrono::seconds(15));

  void send_leave(livekit::DisconnectReason reason);
  void drop_socket();
  // Asks the sender for a key frame with all its headers, as a viewer that joins late may (a
  // key-frame request over RTCP).
  void request_key_frame();

  // Callbacks of the receiving side (public for the C callbacks of GStreamer and libsoup).
  struct Impl;

 private:
  StandInScript script_;
  std::unique_ptr<Impl> impl_;
  std::string url_;
};

}  // namespace tovik_app
