#pragma once

// The screen share: start (connect, create and publish the track, start the capture thread, the
// preview thread, the cursor sender, the room-event watcher and the bitrate controller), stop,
// the preview switch and the statistics, around `StreamingState`.
//
//   StreamingSession session(connector, [] { return X11Display::open(); }, emit);
//   auto started = session.start(request);        // or the error text for the web client
//   session.set_preview_enabled(false);
//   boost::json::value stats = session.stats();   // {"active": false} without a share
//   session.stop(/*emit_ended=*/true);
//
// At most one share runs. Every start and every stop raises the generation; a start registers
// its share only when no other start or stop raised it meanwhile, and otherwise tears itself
// down and fails with "Streaming start was superseded by a concurrent start/stop". The state's
// mutex is held only to copy or swap fields, never across connecting, publishing or joining.
// Every start failure after a successful connect closes the room.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/value.hpp>

#include "desktop/capture/capture.hpp"
#include "desktop/streaming/media_room.hpp"

namespace tovik_app {

struct StartRequest {
  std::string source_id;
  std::string url;
  std::string token;
  std::uint32_t fps = 30;
  std::uint32_t max_width = 0;
  std::uint32_t max_height = 0;
  std::optional<std::string> codec;
  std::optional<std::uint64_t> max_bitrate;
  std::optional<bool> enable_simulcast;
  std::optional<bool> allow_software_fallback;
  std::optional<std::string> share_mode;
  std::optional<std::string> e2ee_key;
  std::vector<IceServer> ice_servers;
  std::optional<bool> force_relay;
};

struct StreamingTimings {
  std::chrono::milliseconds controller_period{5000};
  std::chrono::milliseconds stats_window{5000};
};

struct StreamingState {
  std::mutex mutex;
  StopFlag stop_flag = std::make_shared<std::atomic<bool>>(false);
  StopFlag preview_enabled = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<MediaRoom> room;  // a share is registered exactly while this is set
  std::optional<Publication> publication;
  std::shared_ptr<LocalVideoTrack> track;
  std::thread capture_thread;
  std::uint64_t generation = 0;
};

class StreamingSession {
 public:
  StreamingSession(std::shared_ptr<MediaConnector> connector, DisplayOpener open_display, EventSink emit,
                   StreamingTimings timings = {});
  ~StreamingSession();

  std::expected<void, std::string> start(const StartRequest& request);
  std::expected<void, std::string> stop(bool emit_ended);
  void set_preview_enabled(bool enabled);
  boost::json::value stats();
  bool hardware_encode_available();
  std::uint64_t generation();

 private:
  std::shared_ptr<MediaConnector> connector_;
  DisplayOpener open_display_;
  EventSink emit_;
  StreamingTimings timings_;
  StreamingState state_;
};

// The room's close as a task of its own: the caller never waits for the media server.
void close_room_detached(std::shared_ptr<MediaRoom> room);

// The cursor sender and the room-event watcher of one share (threads of their own).
void spawn_cursor_sender(Receiver<std::string> cursor, StopFlag stop, std::shared_ptr<MediaRoom> room);
void spawn_room_event_watcher(EventSink emit, StopFlag stop, std::shared_ptr<MediaRoom> room);

// The address as log lines may show it: no user part, no query (where tokens travel).
std::string loggable_url(std::string_view url);

}  // namespace tovik_app
