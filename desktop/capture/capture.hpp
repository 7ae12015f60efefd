#pragma once

// The capture thread of a screen share: pictures of the chosen monitor or window become I420
// frames of the stream's size, pushed into the track's video source at the share's frame rate,
// with one cursor message per picture, every second picture offered to the live preview, and
// timings sent every stats window.
//
//   std::thread capture(run_capture_thread, CaptureContext{...});
//   ...
//   context.stop->store(true);   // the thread notices before its next picture
//   capture.join();
//
// Two ways to take pictures: MIT-SHM, where the X server writes into memory both sides map
// (log tag "[SHM]"), and plain GetImage screenshots when MIT-SHM is missing or fails to start
// (tag "[X11]", only when the share allows the software fallback). A window that is hidden
// (unmapped: minimised, or on another desktop) pauses the share: its last picture is sent again
// every `paused_repeat` until the window shows again. Only a source that is gone (the window was
// destroyed, the monitor removed) ends the share: "streaming-error" {reason "source_lost"}, then
// "streaming-ended", then the room is closed.
// Frames come from a pool and are written again only after the video source let go of them.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "desktop/capture/events.hpp"
#include "desktop/capture/frame_pool.hpp"
#include "desktop/capture/geometry.hpp"
#include "desktop/capture/preview.hpp"
#include "desktop/capture/x11.hpp"
#include "desktop/core/channel.hpp"

namespace tovik_app {

// Where frames go: the native video source of the published track.
class VideoSink {
 public:
  virtual ~VideoSink() = default;
  // `frame->timestamp_us` is set; the sink may keep the reference as long as it needs the pixels.
  virtual void push(FrameRef frame) = 0;
};

using DisplayOpener = std::function<std::expected<std::unique_ptr<X11Display>, std::string>()>;

struct CaptureContext {
  std::string source_id;
  std::shared_ptr<VideoSink> video;
  Size native;
  Size target;
  std::uint32_t fps = 30;
  Point origin;
  StopFlag stop;
  StopFlag preview;  // set: offer frames to the preview
  PreviewSender preview_sender;
  Sender<std::string> cursor;
  bool allow_software_fallback = true;
  EventSink emit;
  std::function<void()> close_room;
  DisplayOpener open_display = [] { return X11Display::open(); };
  std::chrono::milliseconds stats_window{5000};
  std::chrono::milliseconds paused_repeat{1000};
};

void run_capture_thread(CaptureContext context);

// The cursor message of one picture: the pointer relative to the source's origin, visible when
// it was read and lies inside `bounds`. Compact JSON, keys x, y, visible, sw, sh.
std::string cursor_message(std::optional<Point> pointer, Point origin, Size bounds);

// The slow-pipeline rule: a window's average total above 85 % of the frame interval, after
// more than 600 frames, at under half the asked rate.
bool pipeline_too_slow(double total_ms, std::uint64_t frames_pushed, double measured_fps, std::uint32_t fps);

}  // namespace tovik_app
