/*
 * Checks the parts of screen capture that need no display: source ids, stream and preview sizes,
 * JPEG encoding, the preview thread, the frame pool, cursor messages and the list of sources. Most
 * tests are tables of inputs and exact answers. Picture tests build an image of one colour with
 * solid(), run it through the code and read the result back with decode(), comparing average
 * colours because JPEG loses detail. The preview test alone runs a second thread, and steers it
 * with atomics and a condition variable.
 */
#include <gtest/gtest.h>

#include <turbojpeg.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include <boost/json/serialize.hpp>

#include "desktop/capture/capture.hpp"
#include "desktop/capture/frame_pool.hpp"
#include "desktop/capture/geometry.hpp"
#include "desktop/capture/jpeg.hpp"
#include "desktop/capture/preview.hpp"
#include "desktop/capture/source_id.hpp"
#include "desktop/capture/sources.hpp"
#include "server/base/crypto.hpp"

namespace tovik_app {
namespace {

// Polls every 5 ms for about five seconds at the least, then asks once more, so a condition that
// comes true during the last sleep still counts. It returns as soon as the condition holds, so
// only a failing test takes the full time.
bool wait_until(const std::function<bool()>& done) {
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

// The number must fit in 32 bits: 4294967295 is the largest that does and the next one is refused.
// Kinds are matched with their case, so "Window" is unknown. The message names the faulty part:
// just the number when that is bad, the whole id when the count of parts is wrong.
TEST(SourceId, ReadersAcceptOnlyTwoPartsOfAKnownKindAndANumber) {
  struct Case {
    std::string_view id;
    std::optional<SourceRef> ref;
    std::string_view error;
  } cases[] = {
      {"monitor:1", SourceRef{SourceKind::monitor, 1}, ""},
      {"window:4821", SourceRef{SourceKind::window, 4821}, ""},
      {"window:4294967295", SourceRef{SourceKind::window, 4294967295U}, ""},
      {"window:4294967296", std::nullopt, "Invalid window id: 4294967296"},
      {"window:abc", std::nullopt, "Invalid window id: abc"},
      {"monitor:", std::nullopt, "Invalid monitor id: "},
      {"monitor:-1", std::nullopt, "Invalid monitor id: -1"},
      {"window:1:2", std::nullopt, "Invalid source_id: window:1:2"},
      {"window", std::nullopt, "Invalid source_id: window"},
      {"screen:1", std::nullopt, "Unknown source kind: screen"},
      {"Window:1", std::nullopt, "Unknown source kind: Window"},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_source_id(c.id);
    if (c.ref) {
      ASSERT_TRUE(parsed.has_value()) << c.id;
      EXPECT_EQ(*parsed, *c.ref) << c.id;
      // Writing the parsed parts out again must give the same text, so ids that were listed can be
      // sent back and found.
      EXPECT_EQ(source_id(parsed->kind, parsed->number), c.id);
    } else {
      ASSERT_FALSE(parsed.has_value()) << c.id;
      EXPECT_EQ(parsed.error(), c.error) << c.id;
    }
  }
}

TEST(StreamGeometry, TargetSizesFromLimits) {
  // A limit is a number of pixels and not a box. 5120x1440 is twice the 3,686,400 pixels of
  // 2560x1440, so both sides shrink by √0.5 to 3620x1018, although 3620 is wider than the limit's
  // 2560. A limit with a 0 in it does not apply. No side may pass 4096: 5000x3000 becomes
  // 4096x2457.6, and the height goes down to the even 2456. The smallest answer is 2x2, even for
  // an empty source.
  struct Case {
    Size native;
    std::uint32_t max_width, max_height;
    Size target;
  } cases[] = {
      {{3840, 2160}, 1920, 1080, {1920, 1080}},
      {{3840, 2160}, 0, 0, {3840, 2160}},
      {{3840, 2160}, 1920, 0, {3840, 2160}},
      {{5000, 3000}, 0, 0, {4096, 2456}},
      {{1921, 1081}, 0, 0, {1920, 1080}},
      {{1, 1}, 0, 0, {2, 2}},
      {{5120, 1440}, 2560, 1440, {3620, 1018}},
      {{1280, 720}, 1920, 1080, {1280, 720}},  // never grows
      {{0, 0}, 1920, 1080, {2, 2}},
      {{8000, 1000}, 0, 0, {4096, 512}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(target_size(c.native, c.max_width, c.max_height), c.target)
        << c.native.width << "x" << c.native.height << " limits " << c.max_width << "x" << c.max_height;
  }
}

TEST(StreamGeometry, PreviewAndThumbnailSizes) {
  // Previews are held to the 921,600 pixels of 1280x720 and keep the source's shape. For 2560x1600
  // the factor is √(921,600 / 4,096,000) ≈ 0.474, giving 1214x758 after rounding down. Sides need
  // not be even here, as 1357645 shows, but neither goes below 2.
  struct Case {
    Size source, preview;
  } previews[] = {
      {{1280, 720}, {1280, 720}}, {{1920, 1080}, {1280, 720}}, {{3840, 2160}, {1280, 720}},
      {{2560, 1600}, {1214, 758}}, {{1, 1}, {2, 2}},           {{2000000, 1}, {1357645, 2}},
  };
  for (const auto& c : previews) EXPECT_EQ(preview_size(c.source.width, c.source.height), c.preview) << c.source.width;
  // Thumbnails are limited by width alone: 1000x333 becomes 256 wide and 333 × 0.256 = 85.2, so 85
  // high. 200x800 is narrow enough and keeps its full height.
  struct Thumb {
    Size source, thumbnail;
  } thumbs[] = {
      {{1920, 1080}, {256, 144}}, {{1000, 333}, {256, 85}}, {{200, 800}, {200, 800}}, {{256, 10}, {256, 10}},
  };
  for (const auto& c : thumbs) {
    EXPECT_EQ(thumbnail_size(c.source.width, c.source.height), c.thumbnail) << c.source.width;
  }
}

// Fills a picture with one colour. The stride is in bytes and must be at least 4 × width; whatever
// lies beyond the pixels keeps the value 0xee, so code that reads row padding as picture shows up
// as a wrong colour.
Image solid(std::uint32_t width, std::uint32_t height, std::uint32_t stride, std::array<std::uint8_t, 4> pixel,
            PixelOrder order = PixelOrder::bgra) {
  Image image{width, height, stride, order, std::vector<std::uint8_t>(static_cast<std::size_t>(stride) * height, 0xee)};
  for (std::uint32_t row = 0; row < height; ++row) {
    for (std::uint32_t column = 0; column < width; ++column) {
      std::copy(pixel.begin(), pixel.end(), image.pixels.begin() + row * stride + column * 4);
    }
  }
  return image;
}

// Width, height and the average colour of a JPEG.
struct Decoded {
  int width = 0, height = 0;
  std::array<int, 3> rgb{};
};

Decoded decode(const std::string& jpeg) {
  Decoded out;
  tjhandle handle = tjInitDecompress();
  int subsampling = 0, colorspace = 0;
  tjDecompressHeader3(handle, reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size(), &out.width,
                      &out.height, &subsampling, &colorspace);
  std::vector<unsigned char> rgb(static_cast<std::size_t>(out.width) * out.height * 3);
  // The pitch of 0 means rows without padding, so the bytes run R, G, B throughout and i % 3 below
  // names the channel.
  tjDecompress2(handle, reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size(), rgb.data(), out.width, 0,
                out.height, TJPF_RGB, 0);
  tjDestroy(handle);
  std::array<long, 3> sums{};
  for (std::size_t i = 0; i < rgb.size(); ++i) sums[i % 3] += rgb[i];
  const long pixels = static_cast<long>(out.width) * out.height;
  // A picture without pixels reports black instead of dividing by zero.
  for (int c = 0; c < 3; ++c) out.rgb[c] = pixels ? static_cast<int>(sums[c] / pixels) : 0;
  return out;
}

void expect_colour(const Decoded& decoded, std::array<int, 3> rgb) {
  // JPEG is lossy, and so is its change of colour space, so a channel may be off by up to 6.
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(decoded.rgb[c], rgb[c], 6) << "channel " << c;
}

TEST(Thumbnails, ScaledToAtMost256WideAndEncodedWithTheirColours) {
  // Blue, green, red, unused in memory: a pure red picture.
  const Image wide = solid(1000, 333, 1000 * 4 + 64, {0, 0, 255, 0});
  // Each row of the wide picture has 4000 bytes of pixels and 64 of padding. A scaler that took
  // the row length for 4 × width would drift further with every row and mix the grey padding into
  // the red.
  const Image small = make_thumbnail(view_of(wide));
  EXPECT_EQ(small.width, 256U);
  EXPECT_EQ(small.height, 85U);
  auto text = jpeg_base64(view_of(small), 60);
  ASSERT_TRUE(text.has_value());
  auto jpeg = tovik::crypto::base64_decode(*text);
  ASSERT_TRUE(jpeg.has_value());
  const Decoded decoded = decode(*jpeg);
  EXPECT_EQ(decoded.width, 256);
  EXPECT_EQ(decoded.height, 85);
  expect_colour(decoded, {255, 0, 0});

  const Image narrow = make_thumbnail(view_of(solid(200, 800, 800, {255, 0, 0, 0})));
  EXPECT_EQ(narrow.width, 200U);
  EXPECT_EQ(narrow.height, 800U);
  // A default view has no pixels to encode.
  EXPECT_FALSE(encode_jpeg(PixelView{}, 60).has_value()) << "an empty picture is an error, not an empty JPEG";
}

TEST(Preview, SamplesPaddedRowsAndBothPixelOrders) {
  // 4 × 2 pixels with 8 padding bytes a row: left half red, right half blue (BGRA in memory).
  Image frame = solid(4, 2, 4 * 4 + 8, {255, 0, 0, 0});
  // Repaints the two left columns red; the right ones keep the blue that solid() wrote. Rows are
  // found through the stride of 24 bytes, not through the 16 that hold pixels.
  for (std::uint32_t row = 0; row < 2; ++row) {
    for (std::uint32_t column = 0; column < 2; ++column) {
      std::uint8_t* pixel = frame.pixels.data() + row * frame.stride + column * 4;
      pixel[0] = 0, pixel[1] = 0, pixel[2] = 255;
    }
  }
  // The samples are asked for at the frame's own size, so each one must be exactly its source
  // pixel, with no blending across the edge between the colours.
  const auto rgb = sample_rgb(view_of(frame), 4, 2);
  const std::vector<std::uint8_t> red{255, 0, 0}, blue{0, 0, 255};
  for (std::uint32_t row = 0; row < 2; ++row) {
    for (std::uint32_t column = 0; column < 4; ++column) {
      const auto at = rgb.begin() + (row * 4 + column) * 3;
      EXPECT_EQ(std::vector<std::uint8_t>(at, at + 3), column < 2 ? red : blue) << row << "," << column;
    }
  }
  const Image rgba = solid(2, 2, 8, {10, 20, 30, 255}, PixelOrder::rgba);
  // In RGBA order the first three bytes are already R, G, B and come out unchanged, where the BGRA
  // frame above had to have its first and third swapped.
  EXPECT_EQ(sample_rgb(view_of(rgba), 1, 1), (std::vector<std::uint8_t>{10, 20, 30}));

  auto url = preview_data_url(view_of(solid(1920, 1080, 1920 * 4, {0, 255, 0, 0})));
  ASSERT_TRUE(url.has_value());
  const std::string prefix = "data:image/jpeg;base64,";
  ASSERT_TRUE(url->starts_with(prefix));
  const Decoded decoded = decode(*tovik::crypto::base64_decode(url->substr(prefix.size())));
  EXPECT_EQ(decoded.width, 1280);
  EXPECT_EQ(decoded.height, 720);
  expect_colour(decoded, {0, 255, 0});
}

// Checks that the sender never queues up old frames: one may be in the thread's hands and one in
// the slot, and a third is dropped. The test holds the thread inside emit so that this state stays
// still while it is looked at.
TEST(Preview, OneFrameWaitsAtMostAndStopEndsTheThread) {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> urls;
  std::atomic<bool> block{true};
  std::atomic<bool> encoding{false};
  // Runs on the preview thread. It sets encoding first, which tells the test that the first frame
  // has left the slot, and then spins until block is cleared.
  EventSink emit = [&](std::string_view name, const boost::json::value& payload) {
    encoding = true;
    while (block.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::lock_guard lock(mutex);
    if (name == "streaming-preview") urls.emplace_back(payload.as_string());
    changed.notify_all();
  };
  PreviewSender sender = spawn_preview_thread(emit, stop);
  const Image frame = solid(8, 8, 32, {1, 2, 3, 0});
  sender.send({frame});  // taken by the thread, which blocks in emit
  ASSERT_TRUE(wait_until([&] { return encoding.load(); }));
  // pending() counts the frame being worked on as well as the one in the slot, so it is 1 here
  // with an empty slot and 2 once the slot is taken.
  EXPECT_EQ(sender.pending(), 1U);
  sender.send({frame});  // waits in the slot
  sender.send({frame});  // dropped: the slot is full
  EXPECT_EQ(sender.pending(), 2U);
  block = false;
  {
    std::unique_lock lock(mutex);
    // The predicate covers both a notification sent before the wait began and a spurious wake-up.
    // Of the three frames sent, two arrive.
    changed.wait_for(lock, std::chrono::seconds(10), [&] { return urls.size() == 2; });
  }
  ASSERT_TRUE(wait_until([&] { return sender.idle(); }));
  EXPECT_EQ(urls.size(), 2U);

  stop->store(true);
  sender.send({frame});  // received after the stop: not encoded, the thread ends
  // That nothing happens cannot be waited for, so the thread gets 50 ms in which an unwanted third
  // preview could turn up.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::lock_guard lock(mutex);
  EXPECT_EQ(urls.size(), 2U);
}

TEST(FramePool, AFrameIsReusedOnlyAfterEveryHolderLetGo) {
  FramePool pool;
  FrameRef first = pool.acquire(64, 32);
  // Only the address is kept, not a reference, so that this pointer does not itself keep the frame
  // in use.
  I420Frame* const first_address = first.get();
  FrameRef held_by_encoder = first;  // the video source keeps a reference
  first.reset();
  FrameRef second = pool.acquire(64, 32);
  EXPECT_NE(second.get(), first_address) << "a frame the encoder still holds was handed out again";
  held_by_encoder.reset();
  second.reset();
  // Both frames are free by now and the pool may hand them out in either order, so the test takes
  // both and looks for the first address in either. The count stays at 2 because neither had to be
  // allocated.
  FrameRef third = pool.acquire(64, 32);
  FrameRef fourth = pool.acquire(64, 32);
  EXPECT_TRUE(third.get() == first_address || fourth.get() == first_address);
  EXPECT_EQ(pool.allocated(), 2U);
  // I420 has one full plane and two of half the width and height: 64 × 32 + 2 × 32 × 16 = 3072
  // bytes.
  EXPECT_EQ(third->data.size(), 64U * 32 + 2 * 32 * 16);
  FrameRef other = pool.acquire(66, 34);  // another size is a new frame
  EXPECT_EQ(pool.allocated(), 3U);
  EXPECT_EQ(other->data.size(), i420_size(66, 34));
}

TEST(CursorMessage, PositionRelativeToTheOriginAndVisibility) {
  // The origin is subtracted from the pointer, so 150 - 100 gives x 50. The pointer is visible
  // from 0 up to but not including the size: with a width of 640, 639 is inside and 640 is out.
  // Without a pointer the position is worked out as if it were at (0, 0), and visible is false
  // even where that point lies inside the picture.
  struct Case {
    std::optional<Point> pointer;
    Point origin;
    std::string_view json;
  } cases[] = {
      {Point{150, 20}, {100, 0}, R"({"x":50,"y":20,"visible":true,"sw":640,"sh":480})"},
      {Point{50, 20}, {100, 0}, R"({"x":-50,"y":20,"visible":false,"sw":640,"sh":480})"},
      {Point{740, 479}, {100, 0}, R"({"x":640,"y":479,"visible":false,"sw":640,"sh":480})"},
      {Point{739, 480}, {100, 0}, R"({"x":639,"y":480,"visible":false,"sw":640,"sh":480})"},
      {Point{100, 0}, {100, 0}, R"({"x":0,"y":0,"visible":true,"sw":640,"sh":480})"},
      {std::nullopt, {100, 0}, R"({"x":-100,"y":0,"visible":false,"sw":640,"sh":480})"},
      {std::nullopt, {0, 0}, R"({"x":0,"y":0,"visible":false,"sw":640,"sh":480})"},
  };
  for (const auto& c : cases) EXPECT_EQ(cursor_message(c.pointer, c.origin, {640, 480}), c.json);
}

TEST(SlowPipeline, WarnsOnlyAfter600FramesWhenSlowAndLate) {
  // All three conditions must hold: more than 600 frames pushed, more than 850 / fps milliseconds
  // spent per frame, and a measured rate below half the wanted one. At 30 fps 28 ms is still quick
  // enough, and 15 measured frames are exactly half and so not too few. With 1 fps the limits are
  // 850 ms and 0.5. A wanted rate of 0 never warns.
  struct Case {
    double total_ms;
    std::uint64_t pushed;
    double measured;
    std::uint32_t fps;
    bool slow;
  } cases[] = {
      {30, 601, 14, 30, true},  {30, 600, 14, 30, false}, {28, 601, 14, 30, false},  // 850 / 30 = 28.3
      {30, 601, 15, 30, false}, {900, 601, 0.4, 1, true}, {900, 601, 0.4, 0, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pipeline_too_slow(c.total_ms, c.pushed, c.measured, c.fps), c.slow)
        << c.total_ms << " " << c.pushed << " " << c.measured << " " << c.fps;
  }
}

// Builds a window at position 0, 0. The pid defaults to 0, which matches no process id used in
// these tests.
WindowInfo window(std::uint32_t id, std::string title, std::string app, std::uint32_t w, std::uint32_t h,
                  std::uint32_t pid = 0, bool minimized = false) {
  return {id, std::move(title), std::move(app), pid, 0, 0, w, h, minimized};
}

TEST(SourceList, MonitorsThenTheWindowsThatPassTheFilters) {
  const std::vector<MonitorInfo> two{{66, 0, 0, 1920, 1080}, {70, 1920, 0, 1280, 1024}};
  const std::vector<WindowInfo> windows{
      window(1, "Editor", "Code", 800, 600),
      window(2, "", "Code", 800, 600),               // no title
      window(3, "Tiny", "App", 159, 500),            // too narrow
      window(4, "Flat", "App", 500, 119),            // too low
      window(5, "Smallest", "App", 160, 120),        // just big enough
      window(6, "Files", "Finder", 800, 600),        // excluded application
      window(7, "Files", "finder", 800, 600),        // other case: listed
      window(8, "Files", "Finder2", 800, 600),       // longer name: listed
      window(9, "Tovik", "tovik", 800, 600, 4242),   // this process
      window(10, "Hidden", "App", 800, 600, 0, true),  // minimized
      window(11, "No owner", "", 800, 600, 0),
  };
  // The last argument is this process's own id; window 9 carries it and is left out, so the
  // application does not offer itself.
  const auto list = list_sources(two, windows, 4242);
  std::vector<std::string> ids, titles;
  for (const auto& source : list) ids.push_back(source.id), titles.push_back(source.title);
  EXPECT_EQ(ids, (std::vector<std::string>{"monitor:66", "monitor:70", "window:1", "window:5", "window:7", "window:8",
                                           "window:11"}));
  // Titles count monitors by their place in the list and not by their number: monitor 66 is the
  // first and so "Screen 1", while its id keeps the 66.
  EXPECT_EQ(titles[0], "Screen 1");
  EXPECT_EQ(titles[1], "Screen 2");
  // The two monitors come first, so index 2 is the first window. The comparison is on text, which
  // pins the order of the keys too, and the thumbnail is still empty at this stage.
  EXPECT_EQ(boost::json::serialize(to_json(list[2])),
            R"({"id":"window:1","title":"Editor","app_name":"Code","kind":"window","width":800,"height":600,"thumbnail":""})");
  EXPECT_EQ(boost::json::serialize(to_json(list[0])),
            R"({"id":"monitor:66","title":"Screen 1","app_name":"","kind":"monitor","width":1920,"height":1080,"thumbnail":""})");

  // A failed window query still leaves the monitors to choose from, and a lone monitor is titled
  // without a number. When both queries fail, the list is empty instead of an error.
  const auto single = list_sources(std::vector<MonitorInfo>{{66, 0, 0, 1920, 1080}}, std::unexpected("no tree"), 1);
  ASSERT_EQ(single.size(), 1U);
  EXPECT_EQ(single[0].title, "Screen");
  EXPECT_TRUE(list_sources(std::unexpected("no RandR"), std::unexpected("no tree"), 1).empty());
}

}  // namespace
}  // namespace tovik_app
