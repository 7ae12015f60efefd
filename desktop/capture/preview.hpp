#pragma once

// The live preview of a running share: frames offered by the capture side become small JPEG
// pictures, sent to the web client as "streaming-preview" with a data URL, on a thread of their
// own ("preview-encoder") so that the preview never slows the capture down.
//
//   PreviewSender preview = spawn_preview_thread(emit, stop_flag);
//   if (preview.idle()) preview.send(PreviewMsg{copy_of(frame)});   // never waits; full: dropped
//
// At most one frame waits and at most one is being encoded: the capture side offers a frame only
// while idle() (no frame accepted and not yet finished), and a full slot drops the offer. The
// thread ends at the first frame after the stop flag was set, or once every sender is gone.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <thread>

#include "desktop/capture/events.hpp"
#include "desktop/capture/image.hpp"
#include "desktop/core/channel.hpp"

namespace tovik_app {

struct PreviewMsg {
  Image image;  // BGRA from the shared-memory path, either order from the screenshot path
};

using StopFlag = std::shared_ptr<std::atomic<bool>>;

class PreviewSender {
 public:
  PreviewSender() = default;
  PreviewSender(Sender<PreviewMsg> slot, std::shared_ptr<std::atomic<std::uint64_t>> pending)
      : slot_(std::move(slot)), pending_(std::move(pending)) {}

  // Offers a frame without waiting; a full or closed slot drops it.
  void send(PreviewMsg message);
  // No frame is waiting or being encoded.
  bool idle() const { return !pending_ || pending_->load() == 0; }
  std::uint64_t pending() const { return pending_ ? pending_->load() : 0; }

 private:
  Sender<PreviewMsg> slot_;
  std::shared_ptr<std::atomic<std::uint64_t>> pending_;
};

PreviewSender spawn_preview_thread(EventSink emit, StopFlag stop);

// The encoding of one frame: nearest-neighbour sampling to preview_size, the fourth byte
// dropped, JPEG at quality 75, as "data:image/jpeg;base64,...".
std::expected<std::string, std::string> preview_data_url(const PixelView& frame);

// The RGB samples preview_data_url encodes (exposed for tests).
std::vector<std::uint8_t> sample_rgb(const PixelView& frame, std::uint32_t out_width, std::uint32_t out_height);

}  // namespace tovik_app
