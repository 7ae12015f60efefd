// Screen capture at 1920x1080: the share's capture thread (MIT-SHM pictures converted to I420) and
// that capture feeding the share's H.264 encoder, each beside its bare counterpart in the same run:
// a plain xcb MIT-SHM GetImage loop, and GStreamer's own ximagesrc ! videoconvert into the same
// encoder. Every row runs for the same time at the same asked rate; a window on the screen repaints
// itself all the while so the encoder has changing pictures.
//
//   xvfb-run -s "-screen 0 1920x1080x24" build-test/bench/bench_capture [seconds] [fps]
//
// Columns: achieved frames per second, CPU share of one core (user + system of the whole process
// over the wall time, the painter's share measured alone and taken off), and the encoder's own time
// per frame (from a picture entering it to its encoded frame leaving it) where there is one. The
// encoder is the one a share would use on this machine (VA-API when present, else openh264 on
// several threads), named in the heading.

#include <sys/ipc.h>
#include <sys/resource.h>
#include <sys/shm.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include "desktop/capture/capture.hpp"
#include "desktop/capture/source_id.hpp"
#include "desktop/core/channel.hpp"
#include "desktop/room/encoder.hpp"

using namespace tovik_app;
using Clock = std::chrono::steady_clock;

namespace {

constexpr Size screen{1920, 1080};
constexpr std::uint64_t bitrate = 10'000'000;

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct Row {
  std::string name;
  double fps = 0;
  double cpu = 0;           // share of one core
  double encode_ms = -1;    // per frame, when encoded
};

struct Measure {
  Clock::time_point wall = Clock::now();
  double cpu = cpu_seconds();
  double seconds() const { return std::chrono::duration<double>(Clock::now() - wall).count(); }
  double cpu_share() const { return (cpu_seconds() - cpu) / seconds(); }
};

// Repaints a full-screen window with moving bars ~60 times a second on a connection of its own.
class Painter {
 public:
  Painter() : thread_([this] { run(); }) {}
  ~Painter() {
    stop_ = true;
    thread_.join();
  }

 private:
  void run() {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const xcb_window_t window = xcb_generate_id(c);
    const std::uint32_t values[] = {s->black_pixel, 1};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, s->root, 0, 0, screen.width, screen.height, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, s->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT,
                      values);
    xcb_map_window(c, window);
    const xcb_gcontext_t gc = xcb_generate_id(c);
    xcb_create_gc(c, gc, window, 0, nullptr);
    for (std::uint32_t tick = 0; !stop_; ++tick) {
      for (std::uint32_t bar = 0; bar < 12; ++bar) {
        const std::uint32_t colour = ((tick * 7 + bar * 40) & 0xff) << 16 | ((bar * 20) & 0xff) << 8 | (tick & 0xff);
        xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &colour);
        const auto y = static_cast<std::int16_t>((bar * 90 + tick * 3) % screen.height);
        const xcb_rectangle_t rect{static_cast<std::int16_t>((tick * 11 + bar * 150) % screen.width), y, 300, 80};
        xcb_poly_fill_rectangle(c, window, gc, 1, &rect);
      }
      xcb_flush(c);
      std::this_thread::sleep_for(std::chrono::milliseconds(16));
    }
    xcb_disconnect(c);
  }

  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The bare baseline: MIT-SHM GetImage of the root into one segment, paced at `fps`.
Row bare_shm_loop(double seconds, std::uint32_t fps) {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const std::size_t size = static_cast<std::size_t>(screen.width) * screen.height * 4;
  const int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
  auto* memory = static_cast<std::uint8_t*>(shmat(id, nullptr, 0));
  shmctl(id, IPC_RMID, nullptr);
  const xcb_shm_seg_t segment = xcb_generate_id(c);
  xcb_shm_attach(c, segment, static_cast<std::uint32_t>(id), 0);
  Measure measure;
  std::uint64_t frames = 0;
  volatile std::uint8_t sink = 0;
  const auto interval = std::chrono::nanoseconds(1'000'000'000 / fps);
  auto next = Clock::now();
  while (measure.seconds() < seconds) {
    auto cookie = xcb_shm_get_image(c, s->root, 0, 0, screen.width, screen.height, ~0U, XCB_IMAGE_FORMAT_Z_PIXMAP,
                                    segment, 0);
    free(xcb_shm_get_image_reply(c, cookie, nullptr));
    sink = sink + memory[frames % size];
    ++frames;
    next += interval;
    std::this_thread::sleep_until(next);
  }
  Row row{"bare xcb MIT-SHM GetImage loop", frames / measure.seconds(), measure.cpu_share()};
  xcb_shm_detach(c, segment);
  shmdt(memory);
  xcb_disconnect(c);
  return row;
}

// Counts the frames the capture thread pushes, or hands them to an encoder pipeline.
class CountingSink final : public VideoSink {
 public:
  explicit CountingSink(GstElement* source = nullptr) : source_(source) {}
  void push(FrameRef frame) override {
    ++frames;
    if (source_ == nullptr) return;
    const auto pts = static_cast<GstClockTime>(frame->timestamp_us) * 1000;
    gst_app_src_push_buffer(GST_APP_SRC(source_), wrap_frame(std::move(frame), pts));
  }
  std::atomic<std::uint64_t> frames{0};

 private:
  GstElement* source_;
};

// The encoded frames and the encoder's own time for them: from a picture entering the encoder
// to its encoded frame leaving it (no time waiting in a queue in front of it).
struct EncodedCount {
  std::atomic<std::uint64_t> frames{0};
  std::mutex mutex;
  std::map<GstClockTime, Clock::time_point> entered;
  double encode_ms = 0;
  std::uint64_t timed = 0;
};

GstPadProbeReturn on_encoder_input(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto* count = static_cast<EncodedCount*>(data);
  std::lock_guard lock(count->mutex);
  count->entered[GST_BUFFER_PTS(GST_PAD_PROBE_INFO_BUFFER(info))] = Clock::now();
  return GST_PAD_PROBE_OK;
}

void on_encoded(GstElement*, GstBuffer* buffer, GstPad*, gpointer data) {
  auto* count = static_cast<EncodedCount*>(data);
  ++count->frames;
  std::lock_guard lock(count->mutex);
  auto found = count->entered.find(GST_BUFFER_PTS(buffer));
  if (found == count->entered.end()) return;
  count->encode_ms += std::chrono::duration<double, std::milli>(Clock::now() - found->second).count();
  ++count->timed;
  count->entered.erase(count->entered.begin(), std::next(found));
}

double encode_ms_per_frame(EncodedCount& count) {
  std::lock_guard lock(count.mutex);
  return count.timed ? count.encode_ms / static_cast<double>(count.timed) : 0;
}

// encoder ! fakesink counting the encoded frames; `upstream` is linked in front of the encoder.
GstElement* encoding_pipeline(GstElement* upstream_last, GstElement* pipeline, std::uint32_t fps,
                              EncodedCount& count) {
  GstElement* encoder = make_screen_encoder(*machine_screen_encoder(), bitrate, static_cast<int>(fps));
  GstElement* sink = gst_element_factory_make("fakesink", nullptr);
  g_object_set(sink, "signal-handoffs", TRUE, "sync", FALSE, nullptr);
  g_signal_connect(sink, "handoff", G_CALLBACK(on_encoded), &count);
  gst_bin_add_many(GST_BIN(pipeline), encoder, sink, nullptr);
  gst_element_link_many(upstream_last, encoder, sink, nullptr);
  GstPad* input = gst_element_get_static_pad(encoder, "sink");
  gst_pad_add_probe(input, GST_PAD_PROBE_TYPE_BUFFER, on_encoder_input, &count, nullptr);
  gst_object_unref(input);
  return encoder;
}

CaptureContext capture_context(std::shared_ptr<VideoSink> sink, std::uint32_t fps, Receiver<std::string>& cursor) {
  auto [tx, rx] = make_channel<std::string>();
  cursor = std::move(rx);
  CaptureContext context;
  context.video = std::move(sink);
  context.native = screen;
  context.target = screen;
  context.fps = fps;
  context.stop = std::make_shared<std::atomic<bool>>(false);
  context.preview = std::make_shared<std::atomic<bool>>(false);
  context.cursor = std::move(tx);
  context.allow_software_fallback = false;
  context.emit = [](std::string_view, const boost::json::value&) {};
  context.close_room = [] {};
  return context;
}

// The first monitor's id as the capture side names it.
std::string first_monitor() {
  auto display = X11Display::open();
  if (!display) return {};
  auto monitors = (*display)->monitors();
  if (!monitors || monitors->empty()) return {};
  return source_id(SourceKind::monitor, monitors->front().id);
}

Row our_capture(double seconds, std::uint32_t fps, bool encode) {
  GstElement* pipeline = nullptr;
  GstElement* source = nullptr;
  EncodedCount encoded;
  if (encode) {
    pipeline = gst_pipeline_new("ours");
    source = gst_element_factory_make("appsrc", nullptr);
    GstCaps* caps = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "I420", "width", G_TYPE_INT,
                                        static_cast<int>(screen.width), "height", G_TYPE_INT,
                                        static_cast<int>(screen.height), "framerate", GST_TYPE_FRACTION,
                                        static_cast<int>(fps), 1, nullptr);
    g_object_set(source, "caps", caps, "is-live", TRUE, "format", GST_FORMAT_TIME, "max-buffers",
                 static_cast<guint64>(4), "leaky-type", 2, nullptr);
    gst_caps_unref(caps);
    GstElement* queue = gst_element_factory_make("queue", nullptr);
    g_object_set(queue, "max-size-buffers", 2u, "max-size-bytes", 0u, "max-size-time", static_cast<guint64>(0),
                 nullptr);
    gst_util_set_object_arg(G_OBJECT(queue), "leaky", "downstream");
    gst_bin_add_many(GST_BIN(pipeline), source, queue, nullptr);
    gst_element_link(source, queue);
    encoding_pipeline(queue, pipeline, fps, encoded);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
  }
  auto sink = std::make_shared<CountingSink>(source);
  Receiver<std::string> cursor;
  CaptureContext context = capture_context(sink, fps, cursor);
  context.source_id = first_monitor();
  std::thread drain([&cursor] {
    while (cursor.recv()) {
    }
  });
  Measure measure;
  std::thread capture(run_capture_thread, context);
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  context.stop->store(true);
  capture.join();
  const double elapsed = measure.seconds();
  const double cpu = measure.cpu_share();
  Row row;
  if (encode) {
    row = {"our capture + encoder", encoded.frames / elapsed, cpu, encode_ms_per_frame(encoded)};
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
  } else {
    row = {"our capture thread (SHM + I420)", sink->frames / elapsed, cpu};
  }
  context = {};
  drain.join();
  return row;
}

Row ximagesrc_encode(double seconds, std::uint32_t fps) {
  GstElement* pipeline = gst_pipeline_new("bare");
  GstElement* source = gst_element_factory_make("ximagesrc", nullptr);
  g_object_set(source, "use-damage", FALSE, "show-pointer", FALSE, nullptr);
  GstElement* rate = gst_element_factory_make("capsfilter", nullptr);
  GstCaps* rate_caps = gst_caps_new_simple("video/x-raw", "framerate", GST_TYPE_FRACTION, static_cast<int>(fps), 1,
                                           nullptr);
  g_object_set(rate, "caps", rate_caps, nullptr);
  gst_caps_unref(rate_caps);
  GstElement* convert = gst_element_factory_make("videoconvert", nullptr);
  GstElement* format = gst_element_factory_make("capsfilter", nullptr);
  GstCaps* i420 = gst_caps_from_string("video/x-raw,format=I420");
  g_object_set(format, "caps", i420, nullptr);
  gst_caps_unref(i420);
  gst_bin_add_many(GST_BIN(pipeline), source, rate, convert, format, nullptr);
  gst_element_link_many(source, rate, convert, format, nullptr);
  EncodedCount encoded;
  encoding_pipeline(format, pipeline, fps, encoded);
  Measure measure;
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const double elapsed = measure.seconds();
  Row row{"bare ximagesrc ! videoconvert ! encoder", encoded.frames / elapsed, measure.cpu_share(),
          encode_ms_per_frame(encoded)};
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pipeline);
  return row;
}

double painter_share(double seconds) {
  Measure measure;
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  return measure.cpu_share();
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::stod(argv[1]) : 5.0;
  const auto fps = static_cast<std::uint32_t>(argc > 2 ? std::stoul(argv[2]) : 30);
  if (getenv("DISPLAY") == nullptr) {
    std::fprintf(stderr, "bench_capture needs an X server of 1920x1080 (xvfb-run -s \"-screen 0 1920x1080x24\")\n");
    return 2;
  }
  gst_init(&argc, &argv);
  if (!machine_screen_encoder()) {
    std::fprintf(stderr, "bench_capture needs an H.264 encoder element (openh264enc)\n");
    return 2;
  }
  Painter painter;
  const double painting = painter_share(1.0);
  std::vector<Row> rows = {bare_shm_loop(seconds, fps), our_capture(seconds, fps, false),
                           ximagesrc_encode(seconds, fps), our_capture(seconds, fps, true)};
  const auto& encoder = machine_screen_encoder();
  std::printf("1920x1080 at %u frames/s asked, %.1f s per row (painter %.1f %% of a core taken off), encoder %s%s\n",
              fps, seconds, painting * 100, encoder->implementation.c_str(),
              encoder->hardware ? "" : (" on " + std::to_string(screen_encoder_threads()) + " threads").c_str());
  std::printf("%-42s %10s %10s %12s\n", "", "frames/s", "CPU %", "encode ms");
  for (const Row& row : rows) {
    std::printf("%-42s %10.1f %10.1f", row.name.c_str(), row.fps, (row.cpu - painting) * 100);
    if (row.encode_ms >= 0) std::printf(" %12.2f", row.encode_ms);
    std::printf("\n");
  }
  return 0;
}
