/*
 * Picks an H.264 encoder element that works on this machine, builds and tunes it, and wraps I420
 * frames as GStreamer buffers without copying pixels. The choice made by machine_screen_encoder is
 * handed to make_screen_encoder, which sets the tuning first and the rate last through
 * set_encoder_bitrate; that function can be called again later to change the rate. GStreamer must
 * be initialised before any of this runs.
 */
#include "desktop/room/encoder.hpp"

#include <algorithm>
#include <thread>

#include <gst/video/video.h>

namespace tovik_app {
namespace {

constexpr std::string_view openh264 = "openh264enc";

// Sets a property from its text form (numbers and enum names alike) when the element has it;
// encoders of different makers name the same setting differently.
void set_if_present(GstElement* element, const char* name, const std::string& value) {
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(element), name) != nullptr) {
    gst_util_set_object_arg(G_OBJECT(element), name, value.c_str());
  }
}

std::string factory_of(GstElement* element) {
  GstElementFactory* factory = gst_element_get_factory(element);
  return factory != nullptr ? gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory)) : "";
}

bool opens(std::string_view factory) {
  const std::string name(factory);
  GstElement* element = gst_element_factory_make(name.c_str(), nullptr);
  if (element == nullptr) return false;
  // The new element's reference is floating; sinking it gives this function a reference that the
  // unref below can drop.
  gst_object_ref_sink(element);
  // A registered factory can still fail here, so trying READY passes over encoders that exist but
  // cannot start.
  const bool ready = gst_element_set_state(element, GST_STATE_READY) != GST_STATE_CHANGE_FAILURE;
  // An element has to be back in NULL before its last reference goes, even after a failed change.
  gst_element_set_state(element, GST_STATE_NULL);
  gst_object_unref(element);
  return ready;
}

}  // namespace

// The array's order decides, and later candidates are not tried after a match. Whatever is not
// openh264 is reported as VA-API hardware, so another kind of factory needs its own case here.
std::optional<ScreenEncoder> choose_screen_encoder(const std::function<bool(std::string_view factory)>& usable) {
  for (std::string_view factory : screen_encoder_factories) {
    if (!usable(factory)) continue;
    if (factory == openh264) return ScreenEncoder{std::string(factory), "OpenH264", false};
    return ScreenEncoder{std::string(factory), "VA-API (" + std::string(factory) + ")", true};
  }
  return std::nullopt;
}

const std::optional<ScreenEncoder>& machine_screen_encoder() {
  // Initialised once even with concurrent first callers; nullopt is kept as well.
  static const std::optional<ScreenEncoder> chosen = choose_screen_encoder(opens);
  return chosen;
}

// hardware_concurrency may return 0 when the count is unknown, which becomes 1; 16 cores give 4.
unsigned screen_encoder_threads() { return std::clamp(std::thread::hardware_concurrency(), 1U, 4U); }

GstElement* make_screen_encoder(const ScreenEncoder& chosen, std::uint64_t bits_per_second, int fps) {
  GstElement* encoder = gst_element_factory_make(chosen.factory.c_str(), "encoder");
  if (encoder == nullptr) return nullptr;
  // A key frame every four seconds: 30 fps gives 120 frames, and an fps of 0 or less counts as 1.
  const std::string key_interval = std::to_string(std::max(1, fps) * 4);
  if (chosen.factory == openh264) {
    const std::string threads = std::to_string(screen_encoder_threads());
    set_if_present(encoder, "gop-size", key_interval);
    set_if_present(encoder, "usage-type", "screen");
    set_if_present(encoder, "rate-control", "bitrate");
    set_if_present(encoder, "complexity", "low");
    // Threads work on slices of one picture: as many slices as threads.
    set_if_present(encoder, "multi-thread", threads);
    set_if_present(encoder, "slice-mode", "n-slices");
    set_if_present(encoder, "num-slices", threads);
  } else {
    // Low delay: no pictures held back for B-frames, a constant rate the ceiling can steer.
    set_if_present(encoder, "rate-control", "cbr");
    set_if_present(encoder, "b-frames", "0");
    set_if_present(encoder, "max-bframes", "0");
    set_if_present(encoder, "key-int-max", key_interval);
    set_if_present(encoder, "keyframe-period", key_interval);
  }
  set_encoder_bitrate(encoder, bits_per_second);
  return encoder;
}

// openh264enc takes bits per second, so 8,000,000 stays as it is, while the others get 8000. Rates
// under 1000 become 1 there, not 0.
void set_encoder_bitrate(GstElement* encoder, std::uint64_t bits_per_second) {
  const auto bitrate = std::min<std::uint64_t>(bits_per_second, G_MAXINT);
  if (factory_of(encoder) == openh264) {
    // g_object_set reads untyped variadic arguments, so the values must be exactly guint wide; the
    // cap above keeps the cast from wrapping.
    g_object_set(encoder, "bitrate", static_cast<guint>(bitrate), "max-bitrate", static_cast<guint>(bitrate), nullptr);
    return;
  }
  // The VA-API encoders count in kbit/s.
  set_if_present(encoder, "bitrate", std::to_string(std::max<std::uint64_t>(bitrate / 1000, 1)));
}

GstBuffer* wrap_frame(FrameRef frame, GstClockTime pts) {
  // The heap holder keeps the frame referenced until the buffer's memory is freed, when the
  // callback deletes it.
  auto* holder = new FrameRef(std::move(frame));
  I420Frame& f = **holder;
  GstBuffer* buffer = gst_buffer_new_wrapped_full(
      GST_MEMORY_FLAG_READONLY, f.data.data(), f.data.size(), 0, f.data.size(), holder,
      [](gpointer data) { delete static_cast<FrameRef*>(data); });
  // Offsets count from y(), so the Y plane must begin the frame's storage. Tightly packed 1280x720
  // planes in Y, U, V order give 0, 921600 and 1152000.
  gsize offsets[3] = {0, static_cast<gsize>(f.u() - f.y()), static_cast<gsize>(f.v() - f.y())};
  gint strides[3] = {static_cast<gint>(f.stride_y()), static_cast<gint>(f.stride_uv()),
                     static_cast<gint>(f.stride_uv())};
  gst_buffer_add_video_meta_full(buffer, GST_VIDEO_FRAME_FLAG_NONE, GST_VIDEO_FORMAT_I420, f.width, f.height, 3,
                                 offsets, strides);
  GST_BUFFER_PTS(buffer) = pts;
  return buffer;
}

}  // namespace tovik_app
