/*
 * Runs one screen or window share on its own thread: it grabs pictures, converts them to I420,
 * scales them to the target size and pushes them to the video track, sending pointer positions,
 * previews and statistics along the way. run_capture_thread tries shared-memory capture first and
 * falls back to paced screenshots if that cannot start and the stream allows it. Both loops hand
 * each picture to a FrameProcessor and go through wait_while_hidden when a grab fails. The stop
 * flag in the context is shared with the outside; the loops poll it, and the thread sets it itself
 * when capture ends unasked.
 */
#include "desktop/capture/capture.hpp"

#include <algorithm>
#include <thread>

#include <boost/json/serialize.hpp>
#include <fmt/core.h>
#include <libyuv/convert.h>
#include <libyuv/convert_from_argb.h>
#include <libyuv/scale.h>

#include "desktop/core/log.hpp"

namespace tovik_app {
namespace {

constexpr std::string_view target = "tovik_app::streaming";
constexpr std::string_view shm_tag = "[SHM]";
constexpr std::string_view screenshot_tag = "[X11]";

using Clock = std::chrono::steady_clock;

// Fractional milliseconds on the steady clock, so a change of the system time cannot distort a
// measurement.
double millis_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Which loop feeds the processor. It selects the log tag, the frames offered as previews, and
// whether capture time counts towards the total.
enum class Path : std::uint8_t { shared_memory, screenshots };

// Turns pictures into pushed frames and keeps the statistics of one capture.
class FrameProcessor {
 public:
  FrameProcessor(CaptureContext& context, X11Display& display, Path path)
      : context_(context), display_(display), path_(path), start_(Clock::now()), window_start_(start_) {}

  // Handles one picture from start to end. The pointer goes out before the size check, so even a
  // picture too small to encode still moves the cursor.
  void process(const PixelView& picture, double capture_ms) {
    send_cursor(picture);
    // I420 stores one chroma sample for each 2x2 block, so both sides are rounded down to even:
    // 1367x769 becomes 1366x768. A side of 1 becomes 0 and the picture is dropped.
    const std::uint32_t width = picture.width & ~1U;
    const std::uint32_t height = picture.height & ~1U;
    if (width == 0 || height == 0) return;
    offer_preview(picture, width, height);

    const Size target_size = context_.target;
    const bool same_size = width == target_size.width && height == target_size.height;
    auto started = Clock::now();
    // At the target size the picture is converted straight into the frame that will be pushed,
    // which saves a copy. Otherwise it goes into the kept buffer first and a pool frame receives
    // the scaled result.
    FrameRef converted = same_size ? pool_.acquire(width, height) : conversion_buffer(width, height);
    convert(picture, *converted);
    const double convert_ms = millis_since(started);

    started = Clock::now();
    FrameRef outgoing = converted;
    if (!same_size) {
      outgoing = pool_.acquire(target_size.width, target_size.height);
      scale(*converted, *outgoing);
    }
    const double scale_ms = millis_since(started);

    started = Clock::now();
    // Microseconds since this processor was made, not wall time. Repeated frames use the same
    // origin, so timestamps keep rising through a pause.
    outgoing->timestamp_us =
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start_).count();
    // The reference is kept before the push below moves outgoing away; repeat_last needs it.
    last_ = outgoing;
    // The unrounded size, the same bounds send_cursor uses, so hide_cursor reports the pointer
    // against the same area.
    last_bounds_ = {picture.width, picture.height};
    context_.video->push(std::move(outgoing));
    const double push_ms = millis_since(started);

    record(picture, capture_ms, convert_ms, scale_ms, push_ms);
  }

  // While the source is hidden: the last picture again, as a new frame, so viewers keep it.
  void repeat_last() {
    // Nothing has been pushed yet when the source was hidden from the start of the share.
    if (!last_) return;
    // The copy goes into a frame of its own because the old one has already been handed to the
    // track; writing a new timestamp into it would change a frame that may still be in use.
    FrameRef again = pool_.acquire(last_->width, last_->height);
    again->data = last_->data;
    again->timestamp_us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start_).count();
    context_.video->push(std::move(again));
  }

  // The pointer is over nothing that is shown.
  void hide_cursor() { context_.cursor.send(cursor_message(std::nullopt, context_.origin, last_bounds_)); }

  // After a pause: the next statistics window starts now, not counting the time without pictures.
  void restart_window() {
    // Frames counted before the pause are dropped with the time. Otherwise 30 frames in one second
    // followed by nine hidden seconds would be reported as 3 fps.
    window_frames_ = 0;
    sums_ = {};
    window_start_ = Clock::now();
  }

  const FramePool& pool() const { return pool_; }

 private:
  std::string_view tag() const { return path_ == Path::shared_memory ? shm_tag : screenshot_tag; }

  void send_cursor(const PixelView& picture) {
    context_.cursor.send(cursor_message(display_.pointer(), context_.origin, {picture.width, picture.height}));
  }

  void offer_preview(const PixelView& picture, std::uint32_t width, std::uint32_t height) {
    // Tested before the counter moves, so the alternation stands still while previews are off.
    if (!context_.preview->load()) return;
    // The shared-memory path offers frames 1, 3, 5...; the screenshot path 2, 4, 6...
    const std::uint64_t count = preview_toggle_++;
    const bool turn = path_ == Path::shared_memory ? count % 2 == 0 : count % 2 == 1;
    // A turn that finds the sender busy is lost, not queued. Previews thus fall behind by skipping
    // frames and do not hold up the video.
    if (!turn || !context_.preview_sender.idle()) return;
    PreviewMsg message;
    message.image.width = width;
    message.image.height = height;
    message.image.stride = width * 4;
    message.image.order = picture.order;
    message.image.pixels.resize(static_cast<std::size_t>(width) * 4 * height);
    for (std::uint32_t row = 0; row < height; ++row) {
      // Copied row by row because the source stride may be larger than width * 4, while the
      // preview's rows are packed without padding.
      std::copy_n(picture.data + static_cast<std::size_t>(row) * picture.stride, width * 4,
                  message.image.pixels.data() + static_cast<std::size_t>(row) * width * 4);
    }
    context_.preview_sender.send(std::move(message));
  }

  // The frame a picture of another size than the target is converted into before scaling; only
  // this processor reads it, so it is kept until the picture's size changes.
  FrameRef conversion_buffer(std::uint32_t width, std::uint32_t height) {
    // Also true for the first picture that needs scaling, when no buffer exists yet.
    if (!conversion_ || conversion_->width != width || conversion_->height != height) {
      conversion_ = pool_.acquire(width, height);
    }
    return conversion_;
  }

  static void convert(const PixelView& picture, I420Frame& frame) {
    // libyuv names formats by the 32-bit word on a little-endian machine, so its ARGB is B, G, R,
    // A in memory and its ABGR is R, G, B, A. The names look swapped but match the byte order. The
    // frame's even size is passed, which leaves out an odd last column or row.
    const auto convert_fn = picture.order == PixelOrder::bgra ? libyuv::ARGBToI420 : libyuv::ABGRToI420;
    convert_fn(picture.data, static_cast<int>(picture.stride), frame.y(), static_cast<int>(frame.stride_y()),
               frame.u(), static_cast<int>(frame.stride_uv()), frame.v(), static_cast<int>(frame.stride_uv()),
               static_cast<int>(frame.width), static_cast<int>(frame.height));
  }

  // Width and height are scaled independently, so the proportions of the result are those of the
  // target size. The box filter averages source pixels when shrinking, which keeps small text
  // readable.
  static void scale(const I420Frame& from, I420Frame& to) {
    libyuv::I420Scale(from.y(), static_cast<int>(from.stride_y()), from.u(), static_cast<int>(from.stride_uv()),
                      from.v(), static_cast<int>(from.stride_uv()), static_cast<int>(from.width),
                      static_cast<int>(from.height), to.y(), static_cast<int>(to.stride_y()), to.u(),
                      static_cast<int>(to.stride_uv()), to.v(), static_cast<int>(to.stride_uv()),
                      static_cast<int>(to.width), static_cast<int>(to.height), libyuv::kFilterBox);
  }

  // Adds one pushed frame to the current window and, once the window is old enough, reports
  // averages and starts the next. The check runs only when a frame arrives, so no statistics go
  // out while the source is hidden.
  void record(const PixelView& picture, double capture_ms, double convert_ms, double scale_ms, double push_ms) {
    ++pushed_;
    ++window_frames_;
    if (pushed_ == 1) log_first_frame(picture, capture_ms, convert_ms, scale_ms);
    sums_.capture += capture_ms;
    sums_.convert += convert_ms;
    sums_.scale += scale_ms;
    sums_.push += push_ms;
    const auto elapsed = Clock::now() - window_start_;
    if (elapsed < context_.stats_window) return;
    const double seconds = std::chrono::duration<double>(elapsed).count();
    const double n = static_cast<double>(window_frames_);
    const double fps = n / seconds;
    const double capture = sums_.capture / n, convert = sums_.convert / n, scale = sums_.scale / n,
                 push = sums_.push / n;
    const bool screenshots = path_ == Path::screenshots;
    // Screenshot time is part of the work done per frame, so it counts there only. With capture
    // 20, convert 4, scale 3 and push 2 ms, the total is 29 ms for screenshots and 9 ms for shared
    // memory.
    const double total = convert + scale + push + (screenshots ? capture : 0.0);
    if (screenshots) {
      log_info(target, fmt::format("Streaming: {:.1f}fps | capture={:.0f}ms convert={:.0f}ms scale={:.0f}ms "
                                   "push={:.0f}ms total={:.0f}ms",
                                   fps, capture, convert, scale, push, total));
    } else {
      log_info(target, fmt::format("Streaming {}: {:.1f}fps | convert={:.0f}ms scale={:.0f}ms push={:.0f}ms "
                                   "total={:.0f}ms",
                                   tag(), fps, convert, scale, push, total));
    }
    context_.emit("streaming-stats", stats_event(fps, convert, scale, push, total));
    // Warns at most once per capture, however long the slowness lasts.
    if (!slow_warned_ && pipeline_too_slow(total, pushed_, fps, context_.fps)) {
      slow_warned_ = true;
      log_warn(target, fmt::format("Streaming {}: FPS ({:.0f}) far below target ({}) — check encoder load or "
                                   "source update rate",
                                   tag(), fps, context_.fps));
      context_.emit("streaming-warning",
                    warning_event("slow_encode", fmt::format("Capture pipeline is running at {:.0f}fps (target "
                                                             "{}fps). Lower resolution/FPS or use H.264.",
                                                             fps, context_.fps)));
    }
    window_frames_ = 0;
    sums_ = {};
    window_start_ = Clock::now();
  }

  void log_first_frame(const PixelView& picture, double capture_ms, double convert_ms, double scale_ms) {
    const Size t = context_.target;
    if (path_ == Path::screenshots) {
      log_info(target, fmt::format("Streaming {}: first frame pushed (native {}x{} → target {}x{}, capture={:.1f}ms "
                                   "convert={:.1f}ms scale={:.1f}ms)",
                                   tag(), picture.width, picture.height, t.width, t.height, capture_ms, convert_ms,
                                   scale_ms));
    } else {
      // This path logs the even size that is encoded, while the screenshot branch above logs the
      // size as grabbed.
      log_info(target, fmt::format("Streaming {}: first frame pushed (native {}x{} → target {}x{}, convert={:.1f}ms "
                                   "scale={:.1f}ms)",
                                   tag(), picture.width & ~1U, picture.height & ~1U, t.width, t.height, convert_ms,
                                   scale_ms));
    }
  }

  struct Sums {
    double capture = 0, convert = 0, scale = 0, push = 0;
  };

  CaptureContext& context_;
  X11Display& display_;
  Path path_;
  FramePool pool_;
  // Stays null as long as pictures arrive at the target size.
  FrameRef conversion_;
  FrameRef last_;  // the frame pushed last
  Size last_bounds_;
  // Must stay declared before window_start_: members are initialised in declaration order and the
  // constructor copies this value into the next one.
  Clock::time_point start_;
  Clock::time_point window_start_;
  // Counts over the whole capture and is not reset with the window, since pipeline_too_slow needs
  // the total. Repeated pictures are not counted.
  std::uint64_t pushed_ = 0;
  std::uint64_t window_frames_ = 0;
  std::uint64_t preview_toggle_ = 0;
  Sums sums_;
  bool slow_warned_ = false;
};

// 60 fps gives 16,666,666 ns. A rate of 0 is treated as 1 fps to avoid dividing by zero, and rates
// above a billion still give 1 ns, not 0.
std::chrono::nanoseconds frame_interval(std::uint32_t fps) {
  return std::chrono::nanoseconds(std::max<std::int64_t>(1'000'000'000LL / std::max<std::uint32_t>(fps, 1), 1));
}

void source_lost(CaptureContext& context) {
  log_warn(target, "Streaming: capture source lost");
  context.emit("streaming-error", error_event("source_lost"));
}

// The source exists but cannot be pictured (a window unmapped: minimised, or on another desktop):
// the share pauses, repeating its last picture every `paused_repeat` so viewers keep it, and
// resumes with the next picture once the source shows again. Only a destroyed window or a
// removed monitor is a lost source. Answers that next picture; nullopt when the share stopped or
// the source is gone (reported as lost).
std::optional<PixelView> wait_while_hidden(CaptureContext& context, X11Display& display, SourceRef ref,
                                           Grabber& grabber, FrameProcessor& processor) {
  // Callers come here after any failed grab, so a source that no longer exists is sorted out
  // before the share is declared paused.
  if (display.source_state(ref) == SourceState::gone) {
    source_lost(context);
    return std::nullopt;
  }
  log_info(target, "Streaming: the shared source is hidden; the share pauses until it shows again");
  processor.hide_cursor();
  // Follows the frame rate within limits: 60 fps polls about every 17 ms, 240 fps every 10 ms and
  // 5 fps every 100 ms, so a resume is noticed quickly without flooding the X server.
  const auto poll = std::clamp<std::chrono::nanoseconds>(frame_interval(context.fps), std::chrono::milliseconds(10),
                                                         std::chrono::milliseconds(100));
  auto next_repeat = Clock::now() + context.paused_repeat;
  while (!context.stop->load()) {
    std::this_thread::sleep_for(poll);
    if (context.stop->load()) break;
    const SourceState state = display.source_state(ref);
    if (state == SourceState::gone) {
      source_lost(context);
      return std::nullopt;
    }
    if (state == SourceState::viewable) {
      // A viewable source can still fail to give a picture. The loop then carries on, repeats the
      // last picture when due and tries again at the next poll.
      if (auto picture = grabber.grab()) {
        log_info(target, "Streaming: the shared source shows again; the share resumes");
        processor.restart_window();
        return *picture;
      }
    }
    if (Clock::now() >= next_repeat) {
      processor.repeat_last();
      next_repeat = Clock::now() + context.paused_repeat;
    }
  }
  return std::nullopt;
}

// MIT-SHM capture at fixed deadlines. Fails only when the first picture cannot be taken; a
// later failure ends the capture as a lost source.
std::expected<void, std::string> start_shm_capture(CaptureContext& context, X11Display& display) {
  // An error from this function lets the caller fall back to screenshots. A normal return means
  // capture had its run, including when it was stopped or the source was lost.
  const auto ref = parse_source_id(context.source_id);
  if (!ref) return std::unexpected(std::string("Invalid source_id"));
  auto grabber = display.grabber(*ref, GrabMethod::shared_memory);
  if (!grabber) return std::unexpected(grabber.error());
  log_info(target, fmt::format("Streaming {}: starting capture", shm_tag));
  auto started = Clock::now();
  auto first = (*grabber)->grab();
  FrameProcessor processor(context, display, Path::shared_memory);
  if (!first) {
    // A window hidden as the share starts is waited for; any other failure is the method's.
    if (display.source_state(*ref) != SourceState::hidden) return std::unexpected("SHM start failed: " + first.error());
    auto shown = wait_while_hidden(context, display, *ref, **grabber, processor);
    // Stopped or lost while hidden. This counts as success, because screenshots of the same source
    // would not help.
    if (!shown) return {};
    first = *shown;
  }
  processor.process(*first, millis_since(started));
  const auto interval = frame_interval(context.fps);
  // Deadlines advance by whole intervals, so small delays do not add up. With a 20 ms interval,
  // waking on time for 100 sets the next to 120, but waking at 135 sets it to 135.
  auto deadline = Clock::now() + interval;
  while (!context.stop->load()) {
    std::this_thread::sleep_until(deadline);
    // The stop may have come during the sleep; checking again avoids one more grab.
    if (context.stop->load()) break;
    // A late frame moves the schedule instead of bursting to catch up.
    deadline = std::max(deadline + interval, Clock::now());
    started = Clock::now();
    auto picture = (*grabber)->grab();
    if (!picture) {
      auto shown = wait_while_hidden(context, display, *ref, **grabber, processor);
      if (!shown) break;
      // The time spent hidden is not capture time, so 0 is passed.
      processor.process(*shown, 0);
      // The old deadline passed during the pause; without a new one the next grab would follow at
      // once.
      deadline = Clock::now() + interval;
      continue;
    }
    processor.process(*picture, millis_since(started));
  }
  log_info(target, fmt::format("Streaming {}: capture stopped", shm_tag));
  return {};
}

// A failed listing of windows or monitors counts as a missing source.
bool source_exists(X11Display& display, SourceRef ref) {
  if (ref.kind == SourceKind::window) {
    const auto windows = display.windows();
    return windows && std::any_of(windows->begin(), windows->end(), [&](const auto& w) { return w.id == ref.number; });
  }
  const auto monitors = display.monitors();
  return monitors && std::any_of(monitors->begin(), monitors->end(), [&](const auto& m) { return m.id == ref.number; });
}

// Screenshots paced to the frame interval: sleep until 1 ms before the deadline, then yield.
void run_capture_loop(CaptureContext& context, X11Display* display) {
  const auto ref = parse_source_id(context.source_id);
  // The order matters: the display and the parsed id are dereferenced only after both are known to
  // exist. A null display gets here when opening it failed and fallback is allowed.
  if (display == nullptr || !ref || !source_exists(*display, *ref)) {
    context.emit("streaming-error", error_event("source_lost"));
    return;
  }
  auto grabber = display->grabber(*ref, GrabMethod::plain);
  if (!grabber) {
    context.emit("streaming-error", error_event("source_lost"));
    return;
  }
  const auto interval = frame_interval(context.fps);
  log_info(target, fmt::format("Streaming: capture loop started (native {}x{} → target {}x{} @ {}fps)",
                               context.native.width, context.native.height, context.target.width,
                               context.target.height, context.fps));
  FrameProcessor processor(context, *display, Path::screenshots);
  while (!context.stop->load()) {
    auto frame_start = Clock::now();
    auto picture = (*grabber)->grab();
    if (!picture) {
      auto shown = wait_while_hidden(context, *display, *ref, **grabber, processor);
      if (!shown) break;
      picture = *shown;
      // Restarted after the wait, so the hidden time enters neither the capture figure nor the
      // pacing of this frame.
      frame_start = Clock::now();
    }
    processor.process(*picture, millis_since(frame_start));
    // Pacing is measured from the start of this frame, not against a fixed schedule, so a slow
    // frame pushes back those after it and nothing is made up.
    const auto remaining = interval - (Clock::now() - frame_start);
    // At 60 fps with 6 ms of work, about 10.7 ms remain: it sleeps 9.7 ms and yields through the
    // last one, since a sleep may overrun. With 2 ms or less left it only yields.
    if (remaining > std::chrono::milliseconds(2)) std::this_thread::sleep_for(remaining - std::chrono::milliseconds(1));
    while (Clock::now() - frame_start < interval) std::this_thread::yield();
  }
  log_info(target, "Streaming: capture loop stopped");
}

std::string fallback_suffix(bool allowed) {
  return allowed ? "Using screenshot-based capture — expect significantly lower FPS."
                 : "Software fallback is disabled for this stream.";
}

}  // namespace

// Gives the pointer relative to the shared area. A pointer at (2000, 300) with origin (1920, 0)
// becomes x 80, y 300. Without a pointer the coordinates are computed from (0, 0) and visible is
// false.
std::string cursor_message(std::optional<Point> pointer, Point origin, Size bounds) {
  const Point at = pointer.value_or(Point{});
  const std::int32_t x = at.x - origin.x;
  const std::int32_t y = at.y - origin.y;
  // The right and bottom edges are exclusive: x 1920 in a 1920 wide area is outside.
  const bool visible = pointer.has_value() && x >= 0 && y >= 0 && static_cast<std::uint32_t>(x) < bounds.width &&
                       static_cast<std::uint32_t>(y) < bounds.height;
  return fmt::format(R"({{"x":{},"y":{},"visible":{},"sw":{},"sh":{}}})", x, y, visible, bounds.width, bounds.height);
}

bool pipeline_too_slow(double total_ms, std::uint64_t frames_pushed, double measured_fps, std::uint32_t fps) {
  // 85% of a frame's time in milliseconds, about 14.2 at 60 fps. All three tests must hold: work
  // over that budget, at least 601 frames pushed (some ten seconds at full rate), and a measured
  // rate under half the target. A source that merely updates slowly does not trigger it.
  const double budget = 850.0 / std::max<std::uint32_t>(fps, 1);
  return total_ms > budget && frames_pushed >= 601 && measured_fps < 0.5 * fps;
}

// The context is taken by value, so the thread keeps its own for as long as it runs.
void run_capture_thread(CaptureContext context) {
  auto opened = context.open_display();
  // Borrowed from opened, which has to outlive every use of the pointer below.
  X11Display* display = opened ? opened->get() : nullptr;
  const bool allowed = context.allow_software_fallback;
  bool captured = false;
  if (display == nullptr || !display->shared_memory_available()) {
    log_info(target, "Streaming: SHM capture not available (no MIT-SHM on this display), using X11 screenshots");
    context.emit("streaming-warning",
                 warning_event("capture_fallback",
                               "Shared-memory capture (MIT-SHM) not available (requires the MIT-SHM extension). " +
                                   fallback_suffix(allowed)));
  } else {
    log_info(target, "Streaming: attempting SHM capture (MIT-SHM)");
    auto started = start_shm_capture(context, *display);
    if (started) {
      captured = true;
    } else {
      log_warn(target, fmt::format("Streaming: SHM failed ({})", started.error()));
      context.emit("streaming-warning",
                   warning_event("capture_fallback",
                                 fmt::format("Hardware capture (MIT-SHM) failed: {}. {}", started.error(),
                                             allowed ? "Falling back to screenshot-based capture — expect "
                                                       "significantly lower FPS."
                                                     : "Software fallback is disabled for this stream.")));
    }
  }
  if (!captured) {
    if (!allowed) {
      log_warn(target, "Streaming: hardware capture unavailable; software fallback disabled for this stream");
      context.emit("streaming-error", error_event("hardware_capture_unavailable"));
      return;
    }
    run_capture_loop(context, display);
  }
  // Still unset means nobody asked for the end, for example because the source was lost. After a
  // requested stop this block is skipped, so no ended event is sent from here.
  if (!context.stop->load()) {
    log_warn(target, "Streaming: capture thread exited unexpectedly; closing room");
    // Set before the event and the room's closing, so whoever reacts to either already sees the
    // capture as stopped.
    context.stop->store(true);
    context.emit("streaming-ended", status_event("ended"));
    if (context.close_room) context.close_room();
  }
}

}  // namespace tovik_app
