#include "desktop/room/encoder.hpp"

#include <algorithm>

#include <gst/video/video.h>

namespace tovik_app {

GstElement* make_screen_encoder(std::uint64_t bits_per_second, int fps) {
  GstElement* encoder = gst_element_factory_make("openh264enc", "encoder");
  if (encoder == nullptr) return nullptr;
  set_encoder_bitrate(encoder, bits_per_second);
  g_object_set(encoder, "gop-size", static_cast<guint>(std::max(1, fps) * 4), "multi-thread", 0u, nullptr);
  gst_util_set_object_arg(G_OBJECT(encoder), "usage-type", "screen");
  gst_util_set_object_arg(G_OBJECT(encoder), "rate-control", "bitrate");
  gst_util_set_object_arg(G_OBJECT(encoder), "complexity", "low");
  return encoder;
}

void set_encoder_bitrate(GstElement* encoder, std::uint64_t bits_per_second) {
  const auto bitrate = static_cast<guint>(std::min<std::uint64_t>(bits_per_second, G_MAXINT));
  g_object_set(encoder, "bitrate", bitrate, "max-bitrate", bitrate, nullptr);
}

GstBuffer* wrap_frame(FrameRef frame, GstClockTime pts) {
  auto* holder = new FrameRef(std::move(frame));
  I420Frame& f = **holder;
  GstBuffer* buffer = gst_buffer_new_wrapped_full(
      GST_MEMORY_FLAG_READONLY, f.data.data(), f.data.size(), 0, f.data.size(), holder,
      [](gpointer data) { delete static_cast<FrameRef*>(data); });
  gsize offsets[3] = {0, static_cast<gsize>(f.u() - f.y()), static_cast<gsize>(f.v() - f.y())};
  gint strides[3] = {static_cast<gint>(f.stride_y()), static_cast<gint>(f.stride_uv()),
                     static_cast<gint>(f.stride_uv())};
  gst_buffer_add_video_meta_full(buffer, GST_VIDEO_FRAME_FLAG_NONE, GST_VIDEO_FORMAT_I420, f.width, f.height, 3,
                                 offsets, strides);
  GST_BUFFER_PTS(buffer) = pts;
  return buffer;
}

}  // namespace tovik_app
