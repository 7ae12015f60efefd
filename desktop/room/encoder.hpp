#pragma once

// The screen encoder of this build and the frames it takes, shared by the media room and the
// capture benchmark.
//
//   GstElement* encoder = make_screen_encoder(8'000'000, 30);   // openh264enc for screen content
//   gst_app_src_push_buffer(source, wrap_frame(frame, pts));     // the frame lives until encoded
//
// A wrapped frame keeps its pixels (and so its pool slot) until the pipeline drops the buffer.

#include <cstdint>

#include <gst/gst.h>

#include "desktop/capture/frame_pool.hpp"

namespace tovik_app {

// A floating reference, or nullptr when the encoder element is missing.
GstElement* make_screen_encoder(std::uint64_t bits_per_second, int fps);
void set_encoder_bitrate(GstElement* encoder, std::uint64_t bits_per_second);
GstBuffer* wrap_frame(FrameRef frame, GstClockTime pts);

}  // namespace tovik_app
