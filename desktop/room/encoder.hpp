#pragma once

// The screen encoder of this build and the frames it takes, shared by the media room and the
// capture benchmark.
//
//   const auto& chosen = machine_screen_encoder();             // found once; nullopt: no H.264 encoder
//   GstElement* encoder = make_screen_encoder(*chosen, 8'000'000, 30);
//   set_encoder_bitrate(encoder, 6'000'000);
//   gst_app_src_push_buffer(source, wrap_frame(frame, pts));   // the frame lives until encoded
//
// The encoder is chosen at run time: a hardware H.264 encoder through VA-API when the machine has
// one that opens (GStreamer's va plugin, then the older vaapi one), otherwise openh264 for screen
// content on several threads, one slice each. Statistics and the host report the one chosen.
// A wrapped frame keeps its pixels (and so its pool slot) until the pipeline drops the buffer.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <gst/gst.h>

#include "desktop/capture/frame_pool.hpp"

namespace tovik_app {

struct ScreenEncoder {
  std::string factory;         // the GStreamer element, "vah264enc" ... "openh264enc"
  std::string implementation;  // as the statistics name it: "VA-API (vah264enc)", "OpenH264"
  bool hardware = false;
};

// The candidates, best first: VA-API's H.264 encoders, then openh264.
inline constexpr std::array<std::string_view, 4> screen_encoder_factories{"vah264enc", "vah264lpenc", "vaapih264enc",
                                                                          "openh264enc"};

// The first candidate that `usable` accepts; nullopt when none is.
std::optional<ScreenEncoder> choose_screen_encoder(const std::function<bool(std::string_view factory)>& usable);

// The encoder of this machine (GStreamer initialised): the first candidate whose element exists
// and opens (reaches READY). Looked for once per process.
const std::optional<ScreenEncoder>& machine_screen_encoder();

// openh264's threads (and slices) for a frame: the machine's cores, at most 4.
unsigned screen_encoder_threads();

// A floating reference, or nullptr when the element cannot be made.
GstElement* make_screen_encoder(const ScreenEncoder& encoder, std::uint64_t bits_per_second, int fps);
void set_encoder_bitrate(GstElement* encoder, std::uint64_t bits_per_second);
GstBuffer* wrap_frame(FrameRef frame, GstClockTime pts);

}  // namespace tovik_app
