/*
 * Turns captured frames into small JPEG data URLs on a detached thread. spawn_preview_thread joins
 * the two sides with a one-place channel and a shared counter: PreviewSender::send raises it
 * before the hand-over, run_preview lowers it once a frame has been dealt with, and idle() reads
 * it. Each frame is sampled down to RGB, encoded, written as Base64 and emitted.
 */
#include "desktop/capture/preview.hpp"

#include <pthread.h>

#include <chrono>

#include <fmt/core.h>

#include "desktop/capture/geometry.hpp"
#include "desktop/capture/jpeg.hpp"
#include "desktop/core/log.hpp"

namespace tovik_app {
namespace {

constexpr std::string_view target = "tovik_app::streaming";
constexpr auto encode_budget = std::chrono::milliseconds(25);

void run_preview(Receiver<PreviewMsg> frames, EventSink emit, StopFlag stop,
                 std::shared_ptr<std::atomic<std::uint64_t>> pending) {
  bool warned = false;
  while (auto message = frames.recv()) {
    if (stop->load()) return;
    const auto started = std::chrono::steady_clock::now();
    auto url = preview_data_url(view_of(message->image));
    // A share stopped while this picture was encoded shows no preview after its end (and its
    // listener may be gone by then).
    if (url && !stop->load()) emit("streaming-preview", boost::json::value(std::move(*url)));
    // Runs for failed encodes too: a count left standing would keep idle() false, and a capture
    // side that waits for it would offer no more frames.
    pending->fetch_sub(1);
    const auto took = std::chrono::steady_clock::now() - started;
    // The time covers the emit as well as the encode, and the warning is given once per thread, so
    // a slow machine does not fill the log.
    if (took > encode_budget && !warned) {
      warned = true;
      log_warn(target, fmt::format("Preview encode took {:.0f}ms (>25ms budget); preview will drop frames",
                                   std::chrono::duration<double, std::milli>(took).count()));
    }
  }
}

}  // namespace

void PreviewSender::send(PreviewMsg message) {
  if (!slot_) return;
  // Counted before the hand-over so the thread never sees a frame the counter does not hold.
  pending_->fetch_add(1);
  if (!slot_.try_send(std::move(message))) pending_->fetch_sub(1);
}

std::vector<std::uint8_t> sample_rgb(const PixelView& frame, std::uint32_t out_width, std::uint32_t out_height) {
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(out_width) * out_height * 3);
  const bool bgra = frame.order == PixelOrder::bgra;
  std::uint8_t* out = rgb.data();
  for (std::uint32_t j = 0; j < out_height; ++j) {
    // Rounds down, so the last row stays inside the frame: with height 10 and out_height 4 the
    // rows are 0, 2, 5 and 7. The 64-bit product cannot overflow.
    const std::uint64_t row = static_cast<std::uint64_t>(frame.height) * j / out_height;
    const std::uint8_t* source_row = frame.data + row * frame.stride;
    for (std::uint32_t i = 0; i < out_width; ++i) {
      const std::uint64_t column = static_cast<std::uint64_t>(frame.width) * i / out_width;
      const std::uint8_t* pixel = source_row + column * 4;
      out[0] = bgra ? pixel[2] : pixel[0];
      out[1] = pixel[1];
      out[2] = bgra ? pixel[0] : pixel[2];
      out += 3;
    }
  }
  return rgb;
}

std::expected<std::string, std::string> preview_data_url(const PixelView& frame) {
  if (frame.width == 0 || frame.height == 0) return std::unexpected(std::string("empty frame"));
  const Size size = preview_size(frame.width, frame.height);
  const auto rgb = sample_rgb(frame, size.width, size.height);
  auto jpeg = encode_rgb_jpeg(rgb, size.width, size.height, 75);
  if (!jpeg) return std::unexpected(jpeg.error());
  return "data:image/jpeg;base64," + base64(*jpeg);
}

PreviewSender spawn_preview_thread(EventSink emit, StopFlag stop) {
  auto [slot, frames] = make_channel<PreviewMsg>(1);
  auto pending = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::thread thread(run_preview, std::move(frames), std::move(emit), std::move(stop), pending);
  // Linux limits a thread name to 15 characters and this one has exactly 15. It is set before
  // detach, after which native_handle no longer refers to the thread.
  pthread_setname_np(thread.native_handle(), "preview-encoder");
  thread.detach();
  return PreviewSender(std::move(slot), std::move(pending));
}

}  // namespace tovik_app
