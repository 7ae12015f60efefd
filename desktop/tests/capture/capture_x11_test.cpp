// Capture against a real X server (Xvfb with RandR, Composite and MIT-SHM): the source list and
// thumbnails of fixture windows, and the capture thread pushing frames, cursor messages and the
// events of a lost window.

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <iterator>

#include <turbojpeg.h>

#include <boost/json/parse.hpp>

#include "desktop/capture/capture.hpp"
#include "desktop/capture/sources.hpp"
#include "desktop/core/log.hpp"
#include "desktop/tests/support/host_process.hpp"
#include "desktop/tests/support/recorders.hpp"
#include "desktop/tests/support/x_fixture.hpp"
#include "server/base/crypto.hpp"
#include "tests/support/server_process.hpp"

namespace tovik_app::test {
namespace {

// Unwraps the result of the open and throws its error text, so a missing X server fails the
// running test with the reason instead of letting it use an empty `expected`.
std::unique_ptr<X11Display> open_display() {
  auto display = X11Display::open();
  if (!display) throw std::runtime_error(display.error());
  return std::move(*display);
}

// The server picks the monitor's id, so the tests look it up here. Any count other than one
// throws, because the expected lists below hold a single monitor entry.
std::uint32_t only_monitor(X11Display& display) {
  const auto monitors = display.monitors();
  if (!monitors || monitors->size() != 1) throw std::runtime_error("expected one monitor");
  return monitors->front().id;
}

// Each window that must be missing from the list breaks a rule its neighbours keep: no title,
// width 159 (160 passes), height 119 (120 passes), this process's own pid, hidden, or the app name
// "Finder". The survivors must follow the monitor in the order they were created.
TEST(CaptureSources, TheMonitorThenTheFixtureWindowsThatPassTheFilters) {
  XFixture x;
  const auto editor = x.window({.title = "Editor", .app = "Code", .x = 10, .y = 20, .width = 640, .height = 360});
  x.window({.title = "", .app = "Code", .width = 640, .height = 360});
  x.window({.title = "Narrow", .app = "App", .width = 159, .height = 500});
  x.window({.title = "Low", .app = "App", .width = 500, .height = 119});
  const auto smallest = x.window({.title = "Smallest", .app = "App", .width = 160, .height = 120});
  // Carries the same pid that is handed to `list_sources` below.
  x.window({.title = "Mine", .app = "tovik", .width = 300, .height = 300, .pid = static_cast<std::uint32_t>(getpid())});
  x.window({.title = "Gone", .app = "App", .width = 300, .height = 300, .hidden = true});
  x.window({.title = "Files", .app = "Finder", .width = 300, .height = 300});
  // An empty app name, unlike an empty title, does not drop a window, and the non-ASCII title has
  // to come back unchanged.
  const auto unicode = x.window({.title = "Grüße ✓", .app = "", .width = 300, .height = 300});

  auto display = open_display();
  const auto list = list_sources(*display, static_cast<std::uint32_t>(getpid()));
  const std::uint32_t monitor = only_monitor(*display);
  struct Expected {
    std::string id, title, app, kind;
    std::uint32_t width, height;
  } expected[] = {
      {source_id(SourceKind::monitor, monitor), "Screen", "", "monitor", 1280, 1024},
      {source_id(SourceKind::window, editor), "Editor", "Code", "window", 640, 360},
      {source_id(SourceKind::window, smallest), "Smallest", "App", "window", 160, 120},
      {source_id(SourceKind::window, unicode), "Grüße ✓", "", "window", 300, 300},
  };
  // An assertion rather than an expectation: a longer list would make the loop read past the end
  // of `expected`.
  ASSERT_EQ(list.size(), std::size(expected));
  for (std::size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(list[i].id, expected[i].id);
    EXPECT_EQ(list[i].title, expected[i].title);
    EXPECT_EQ(list[i].app_name, expected[i].app);
    EXPECT_EQ(list[i].kind, expected[i].kind);
    EXPECT_EQ(list[i].width, expected[i].width) << list[i].id;
    EXPECT_EQ(list[i].height, expected[i].height) << list[i].id;
  }
  const Point origin = source_origin(*display, source_id(SourceKind::window, editor));
  EXPECT_EQ(origin.x, 10);
  EXPECT_EQ(origin.y, 20);
  // The native size stays 640x360 while the target becomes 320x180, half of each side, so the two
  // sizes must not be swapped by a caller.
  auto dims = resolve_source_dimensions(*display, source_id(SourceKind::window, editor), 320, 180);
  ASSERT_TRUE(dims.has_value()) << dims.error();
  EXPECT_EQ(dims->native, (Size{640, 360}));
  EXPECT_EQ(dims->target, (Size{320, 180}));
  // Both ids are well formed but name nothing on this server; the error text carries only the
  // number, without the kind prefix.
  EXPECT_EQ(resolve_source_dimensions(*display, "window:1", 0, 0).error(), "Window not found: 1");
  EXPECT_EQ(resolve_source_dimensions(*display, "monitor:7", 0, 0).error(), "Monitor not found: 7");
  EXPECT_TRUE(screen_capture_permitted(*display));
}

// A size of 0x0 stands for text that was not valid base64, so the size checks of the test fail
// instead of the decoder crashing.
struct Jpeg {
  int width = 0, height = 0;
  std::array<int, 3> centre{};
};

// The header is read first because the pixel buffer must be sized from it: width times height
// times three bytes. The pitch of 0 then asks for rows packed without padding, which the index of
// the centre pixel relies on.
Jpeg decode_base64_jpeg(const std::string& text) {
  const auto bytes = tovik::crypto::base64_decode(text);
  if (!bytes) return {};
  Jpeg out;
  tjhandle handle = tjInitDecompress();
  int subsampling = 0, colorspace = 0;
  const auto* data = reinterpret_cast<const unsigned char*>(bytes->data());
  tjDecompressHeader3(handle, data, bytes->size(), &out.width, &out.height, &subsampling, &colorspace);
  std::vector<unsigned char> rgb(static_cast<std::size_t>(out.width) * out.height * 3);
  tjDecompress2(handle, data, bytes->size(), rgb.data(), out.width, 0, out.height, TJPF_RGB, 0);
  tjDestroy(handle);
  // For a 200x800 picture this is (400 * 200 + 100) * 3 = 240300, the red byte of the pixel; green
  // and blue follow it.
  const std::size_t centre = (static_cast<std::size_t>(out.height / 2) * out.width + out.width / 2) * 3;
  out.centre = {rgb[centre], rgb[centre + 1], rgb[centre + 2]};
  return out;
}

// Seven ids go in and three thumbnails must come out, in the order of the request (narrow,
// monitor, wide) and not in the order of the source list. Unknown ids are skipped without ending
// the run.
TEST(CaptureSources, ThumbnailsOnlyForKnownSourcesInTheAskedOrder) {
  XFixture x;
  const auto wide = x.window({.title = "Wide", .app = "App", .x = 0, .y = 0, .width = 1000, .height = 333,
                              .colour = 0xff0000});
  const auto narrow = x.window({.title = "Narrow", .app = "App", .x = 1050, .y = 0, .width = 200, .height = 800,
                                .colour = 0x0000ff});
  auto display = open_display();
  const std::string monitor = source_id(SourceKind::monitor, only_monitor(*display));
  // The four bad ids differ in kind: a number that does not parse, a window's number under the
  // monitor kind, a number that fits 32 bits but names no window, and a trailing extra part.
  const std::vector<std::string> ids{
      source_id(SourceKind::window, narrow), "window:abc", source_id(SourceKind::monitor, wide), monitor,
      "window:4000000000", source_id(SourceKind::window, wide), "window:1:2"};
  std::vector<SourceThumbnail> sent;
  // Returning true tells the loader to go on with the next id.
  load_thumbnails(*display, ids, [&](SourceThumbnail t) {
    sent.push_back(std::move(t));
    return true;
  });
  ASSERT_EQ(sent.size(), 3U);
  EXPECT_EQ(sent[0].id, ids[0]);
  EXPECT_EQ(sent[1].id, monitor);
  EXPECT_EQ(sent[2].id, ids[5]);
  struct Size {
    int width, height;
    // Width is capped at 256 and the height follows with its fraction dropped: 1280x1024 gives
    // 204.8, so 204, and 1000x333 gives 85.2, so 85. The 200x800 window is narrow enough to stay
    // as it is, since height alone causes no scaling. A colour of -1 means the centre is not
    // compared.
    std::array<int, 3> colour;
  } sizes[] = {{200, 800, {0, 0, 255}}, {256, 204, {-1, -1, -1}}, {256, 85, {255, 0, 0}}};
  for (std::size_t i = 0; i < sent.size(); ++i) {
    const Jpeg jpeg = decode_base64_jpeg(sent[i].thumbnail);
    EXPECT_EQ(jpeg.width, sizes[i].width) << sent[i].id;
    EXPECT_EQ(jpeg.height, sizes[i].height) << sent[i].id;
    // JPEG is lossy, so each channel may be off by up to 8.
    for (int c = 0; c < 3 && sizes[i].colour[0] >= 0; ++c) EXPECT_NEAR(jpeg.centre[c], sizes[i].colour[c], 8);
  }
  // A channel that went away stops the loader after the first thumbnail.
  int calls = 0;
  // The first call makes `calls` 1, and 1 < 1 is false, so the callback refuses at once. A loader
  // that ignored the answer would push the count to 3.
  load_thumbnails(*display, ids, [&](SourceThumbnail) { return ++calls < 1; });
  EXPECT_EQ(calls, 1);
}

// A display that reports no MIT-SHM, to drive the screenshot path.
class WithoutSharedMemory final : public X11Display {
 public:
  WithoutSharedMemory() : real_(open_display()) {}
  std::expected<std::vector<MonitorInfo>, std::string> monitors() override { return real_->monitors(); }
  std::expected<std::vector<WindowInfo>, std::string> windows() override { return real_->windows(); }
  std::expected<Image, std::string> screenshot(SourceRef s) override { return real_->screenshot(s); }
  // The one answer that is not forwarded. Sources, pixels and pointer stay real, so the screenshot
  // path is checked against true window contents.
  bool shared_memory_available() override { return false; }
  std::expected<std::unique_ptr<Grabber>, std::string> grabber(SourceRef s, GrabMethod m) override {
    return real_->grabber(s, m);
  }
  SourceState source_state(SourceRef s) override { return real_->source_state(s); }
  std::optional<Point> pointer() override { return real_->pointer(); }

 private:
  std::unique_ptr<X11Display> real_;
};

// Everything one capture thread needs, with recorders in place of the room and the web client. The
// context's callback points back at this object, so the thread must be joined before the fields go
// away; the destructor sees to that.
struct Share {
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  EventLog events;
  std::atomic<int> closes{0};
  Receiver<std::string> cursor;
  CaptureContext context;
  std::thread thread;

  Share(std::string source, Size native, Size target, std::uint32_t fps, bool fallback = true) {
    // The sending end goes into the context and the receiving end stays here, so a test can read
    // the cursor messages after the thread has ended.
    auto [tx, rx] = make_channel<std::string>();
    cursor = std::move(rx);
    context.source_id = std::move(source);
    context.video = sink;
    context.native = native;
    context.target = target;
    context.fps = fps;
    // The position of the red window in the first thread test; pointer positions there are
    // expected relative to it.
    context.origin = {100, 50};
    context.stop = std::make_shared<std::atomic<bool>>(false);
    context.preview = std::make_shared<std::atomic<bool>>(true);
    context.cursor = std::move(tx);
    context.allow_software_fallback = fallback;
    context.emit = events.sink();
    // Counts the calls instead of closing a room. The tests tell a share that ended by itself (1)
    // from one that was stopped or goes on (0).
    context.close_room = [this] { ++closes; };
    // Short, so that a statistics event arrives early in a test; the session's own default is 5000
    // ms.
    context.stats_window = std::chrono::milliseconds(300);
  }
  void start() {
    // The preview sender has to be set before the next line, because `std::thread` copies the
    // context. Later changes to its plain fields would not reach the thread, so tests adjust
    // `context` before calling `start`; the flags are shared pointers and still work afterwards.
    context.preview_sender = spawn_preview_thread(events.sink(), context.stop);
    thread = std::thread(run_capture_thread, context);
  }
  // Can be called again, or after a test has joined the thread itself: the flag is simply set once
  // more and the join is skipped.
  void stop() {
    context.stop->store(true);
    if (thread.joinable()) thread.join();
  }
  ~Share() { stop(); }
};

TEST(CaptureThread, AWindowAtTheTargetSizeAndRateWithCursorAndPreview) {
  XFixture x;
  const auto window = x.window({.title = "Red", .app = "App", .x = 100, .y = 50, .width = 640, .height = 360,
                                .colour = 0xff0000});
  Share share(source_id(SourceKind::window, window), {640, 360}, {320, 180}, 20);
  share.start();
  ASSERT_TRUE(share.sink->wait_for_frames(12));
  ASSERT_EQ(system("xdotool mousemove 130 60"), 0);
  // Taken after the pointer moved, so that the wait below can demand three more frames and leave
  // time for a cursor message with the new position. The floor of 24 frames gives the average
  // interval enough samples.
  const std::size_t after_move = share.sink->frames().size();
  ASSERT_TRUE(share.events.wait_for("streaming-stats"));
  ASSERT_TRUE(share.events.wait_for("streaming-preview"));
  ASSERT_TRUE(share.sink->wait_for_frames(std::max<std::size_t>(24, after_move + 3)));
  share.stop();

  EXPECT_EQ(share.closes.load(), 0) << "a stop is not a capture that ended by itself";
  // Statistics and preview events did arrive above, so `names` leaves those two out and lists only
  // the others.
  EXPECT_EQ(share.events.names(), std::vector<std::string>{});
  const auto frames = share.sink->frames();
  for (const auto& frame : frames) {
    EXPECT_EQ(frame.width, 320U);
    EXPECT_EQ(frame.height, 180U);
    // Pure red is about 82 in limited-range BT.601 luma: 16 + 65.5.
    EXPECT_NEAR(frame.mean_y, 82, 3) << "the red window, as I420 luma";
  }
  for (std::size_t i = 1; i < frames.size(); ++i) EXPECT_GT(frames[i].timestamp_us, frames[i - 1].timestamp_us);
  // The average gap: n frames have n - 1 gaps between them. At 20 frames a second it should be 50
  // ms; 45 allows for jitter, and 100 tolerates a loaded machine.
  const double interval_ms = (frames.back().timestamp_us - frames.front().timestamp_us) / 1000.0 /
                             static_cast<double>(frames.size() - 1);
  EXPECT_GT(interval_ms, 45.0) << "never faster than 20 frames a second";
  EXPECT_LT(interval_ms, 100.0);

  // The capture thread has been joined, so draining until the channel is empty collects all of its
  // messages.
  std::vector<boost::json::value> cursors;
  while (auto message = share.cursor.try_recv()) cursors.push_back(boost::json::parse(*message));
  EXPECT_GE(cursors.size(), frames.size());
  // The pointer at 130,60 less the origin 100,50 gives 30,10. The size sent along is the native
  // 640x360, not the 320x180 of the frames.
  const boost::json::value moved = boost::json::parse(R"({"x":30,"y":10,"visible":true,"sw":640,"sh":360})");
  EXPECT_NE(std::find(cursors.begin(), cursors.end(), moved), cursors.end()) << "no message for the moved pointer";
  const auto stats = share.events.events();
  const auto first_stats = std::find_if(stats.begin(), stats.end(), [](const Event& e) { return e.name == "streaming-stats"; });
  ASSERT_NE(first_stats, stats.end());
  for (const char* key : {"fps", "convert_ms", "scale_ms", "push_ms", "total_ms"}) {
    EXPECT_TRUE(first_stats->payload.as_object().contains(key)) << key;
  }
  // `as_double` also fails when the number was stored as an integer.
  EXPECT_GT(first_stats->payload.at("fps").as_double(), 0.0);
}

// A window destroyed during the share must end it from inside the capture thread, whichever way
// the pixels are fetched.
TEST(CaptureThread, ADestroyedWindowEndsTheShareOnEitherPath) {
  for (bool shared_memory : {true, false}) {
    SCOPED_TRACE(shared_memory ? "MIT-SHM" : "screenshots");
    XFixture x;
    const auto window = x.window({.title = "Doomed", .app = "App", .width = 320, .height = 240, .colour = 0x00ff00});
    Share share(source_id(SourceKind::window, window), {320, 240}, {320, 240}, 30);
    if (!shared_memory) share.context.open_display = [] { return std::unique_ptr<X11Display>(new WithoutSharedMemory); };
    share.start();
    // Frames must be flowing first, so that the loss hits a running share and not its start.
    ASSERT_TRUE(share.sink->wait_for_frames(3));
    x.destroy(window);
    ASSERT_TRUE(share.events.wait_for("streaming-ended"));
    // Joined before the checks, so no late event or close can change what they read.
    share.thread.join();
    // The error with its reason comes before the end. The screenshot path also warns about the
    // fallback at its start, hence the insertion at the front.
    std::vector<std::string> expected{"streaming-error", "streaming-ended"};
    if (!shared_memory) expected.insert(expected.begin(), "streaming-warning");
    EXPECT_EQ(share.events.names(), expected);
    EXPECT_EQ(share.events.first("streaming-error").at("reason"), "source_lost");
    EXPECT_EQ(share.closes.load(), 1);
    // Nobody called `stop` here: the capture thread raised the flag itself, which also tells the
    // share's other threads to finish.
    EXPECT_TRUE(share.context.stop->load());
  }
}

// The host log of this process, written to a file the test reads.
class LogFile {
 public:
  LogFile() { install_logger(LevelFilter::parse("info"), LogStyle::plain, open_log_file(dir_.path())); }
  // Runs before `dir_` is destroyed, so the process-wide logger lets go of the file before its
  // directory goes.
  ~LogFile() { install_logger(LevelFilter::parse("info"), LogStyle::plain, UniqueFd{}); }
  std::string text() const {
    std::ifstream in(dir_.path() / "tovik.log");
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  // Reads the whole file again on each poll, for up to ten seconds.
  bool wait_for(std::string_view line) const {
    return eventually([&] { return text().contains(line); }, std::chrono::seconds(10));
  }

 private:
  tovik::test::TempDir dir_;
};

TEST(CaptureThread, AHiddenWindowPausesTheShareUntilItShowsAgain) {
  for (bool shared_memory : {true, false}) {
    SCOPED_TRACE(shared_memory ? "MIT-SHM" : "screenshots");
    // Declared before the share, so it is destroyed after it and the capture thread is joined
    // while this logger is still installed. A new log for each pass also keeps the count of pause
    // lines below correct.
    LogFile log;
    XFixture x;
    const auto window = x.window({.title = "Minimised", .app = "App", .width = 320, .height = 240, .colour = 0x0000ff});
    Share share(source_id(SourceKind::window, window), {320, 240}, {320, 240}, 30);
    // Repeats the last picture every 100 ms, so the three frames awaited during the pause take
    // only about 0.3 s.
    share.context.paused_repeat = std::chrono::milliseconds(100);
    if (!shared_memory) share.context.open_display = [] { return std::unique_ptr<X11Display>(new WithoutSharedMemory); };
    share.start();
    ASSERT_TRUE(share.sink->wait_for_frames(3));

    x.unmap(window);
    ASSERT_TRUE(log.wait_for("Streaming: the shared source is hidden; the share pauses until it shows again"))
        << log.text();
    // The last picture keeps coming, slowly, so viewers keep it.
    const std::size_t paused_at = share.sink->frames().size();
    ASSERT_TRUE(share.sink->wait_for_frames(paused_at + 3));
    // Pure blue is about 41 in the same luma: 16 + 25. A black or blank picture sent during the
    // pause would miss it.
    EXPECT_NEAR(share.sink->frames().back().mean_y, 41, 3) << "the blue window's last picture";

    x.map(window);
    ASSERT_TRUE(log.wait_for("Streaming: the shared source shows again; the share resumes")) << log.text();
    ASSERT_TRUE(share.sink->wait_for_frames(share.sink->frames().size() + 10));
    // Being hidden is not an end: the room stays open and the stop flag stays down.
    EXPECT_EQ(share.closes.load(), 0);
    EXPECT_FALSE(share.context.stop->load());

    // Destroyed while hidden: now the source is lost.
    x.unmap(window);
    // The first and last match differ only once the text occurs twice, so this waits for the
    // second pause. Without it the window could be destroyed before the capture thread had seen it
    // hidden.
    ASSERT_TRUE(eventually([&] { return log.text().find("the share pauses") != log.text().rfind("the share pauses"); }));
    x.destroy(window);
    ASSERT_TRUE(share.events.wait_for("streaming-ended"));
    share.thread.join();
    std::vector<std::string> expected{"streaming-error", "streaming-ended"};
    if (!shared_memory) expected.insert(expected.begin(), "streaming-warning");
    EXPECT_EQ(share.events.names(), expected);
    EXPECT_EQ(share.events.first("streaming-error").at("reason"), "source_lost");
    EXPECT_EQ(share.closes.load(), 1);
  }
}

// Both passes get the same warning code and differ in how the message ends. With the fallback
// allowed, frames follow; refused, the thread reports an error and finishes without a frame.
TEST(CaptureThread, WithoutSharedMemoryTheFallbackRunsOnlyWhenAllowed) {
  XFixture x;
  const auto window = x.window({.title = "Plain", .app = "App", .width = 320, .height = 240});
  for (bool allowed : {true, false}) {
    SCOPED_TRACE(allowed ? "fallback allowed" : "fallback refused");
    Share share(source_id(SourceKind::window, window), {320, 240}, {160, 120}, 30, allowed);
    share.context.open_display = [] { return std::unique_ptr<X11Display>(new WithoutSharedMemory); };
    share.start();
    ASSERT_TRUE(share.events.wait_for("streaming-warning"));
    const auto warning = share.events.first("streaming-warning");
    EXPECT_EQ(warning.at("code"), "capture_fallback");
    const std::string message(warning.at("message").as_string());
    if (allowed) {
      EXPECT_TRUE(message.ends_with("Using screenshot-based capture — expect significantly lower FPS.")) << message;
      ASSERT_TRUE(share.sink->wait_for_frames(5));
      // The target is half the window's 320, so this shows that screenshots are scaled too.
      EXPECT_EQ(share.sink->frames().front().width, 160U);
    } else {
      EXPECT_TRUE(message.ends_with("Software fallback is disabled for this stream.")) << message;
      ASSERT_TRUE(share.events.wait_for("streaming-error"));
      // The thread returns by itself here, with no stop flag raised, and no "streaming-ended" may
      // follow the error.
      share.thread.join();
      EXPECT_EQ(share.events.names(), (std::vector<std::string>{"streaming-warning", "streaming-error"}));
      EXPECT_EQ(share.events.first("streaming-error").at("reason"), "hardware_capture_unavailable");
      EXPECT_TRUE(share.sink->frames().empty());
      EXPECT_FALSE(share.context.stop->load()) << "the share stays up until the web client stops it";
      EXPECT_EQ(share.closes.load(), 0);
    }
  }
}

}  // namespace
}  // namespace tovik_app::test
