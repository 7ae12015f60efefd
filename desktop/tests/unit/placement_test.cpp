#include <gtest/gtest.h>

#include <chrono>

#include "desktop/core/pending.hpp"
#include "desktop/core/placement.hpp"
#include "desktop/core/window_shape.hpp"

#include <string>
#include <vector>

namespace tovik_app {
namespace {

TEST(ToastPlacement, CornersAtSeveralMonitorsAndScales) {
  const Monitor retina{0, 0, 2560, 1600, 2.0};
  const Monitor plain{0, 0, 1920, 1080, 1.0};
  const Monitor offset{1920, 200, 1280, 1024, 1.0};
  const Monitor fractional{0, 0, 2880, 1620, 1.5};
  struct Case {
    Monitor monitor;
    std::string_view corner;
    Point expected;
  } cases[] = {
      {retina, "bottom-right", {1720, 1184}},
      {retina, "top-left", {-16, -16}},
      {retina, "top-right", {1720, -16}},
      {retina, "bottom-left", {-16, 1184}},
      {plain, "bottom-right", {1500, 872}},
      {plain, "top-right", {1500, -8}},
      {offset, "top-left", {1912, 192}},
      {offset, "bottom-left", {1912, 1024 + 200 - 56 - 152}},
      // 428 × 1.5 = 642, −8 × 1.5 = −12, 56 × 1.5 = 84, 160 × 1.5 = 240.
      {fractional, "bottom-right", {2880 - (642 - 12), 1620 - 84 - (240 - 12)}},
      {plain, "center", {1500, 872}},
      {plain, "", {1500, 872}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(toast_position(c.monitor, parse_corner(c.corner)), c.expected) << c.corner;
  }
}

TEST(ToastPlacement, TruncatesTowardZero) {
  // 8 × 1.25 = 10, 428 × 1.25 = 535, 56 × 1.25 = 70, 160 × 1.25 = 200; 16 × 1.3 = 20.8.
  EXPECT_EQ(toast_position({0, 0, 1000, 1000, 1.25}, Corner::bottom_right), (Point{1000 - 525, 1000 - 70 - 190}));
  EXPECT_EQ(overlay_position({100, 50, 1000, 1000, 1.3}), (Point{120, 70}));
  EXPECT_EQ(overlay_position({0, 0, 2560, 1600, 2.0}), (Point{32, 32}));
}

TEST(PendingPayloads, ToastKeptUnderSevenWholeSecondsAndTakenOnce) {
  auto now = std::chrono::steady_clock::time_point{};
  ToastState toasts([&] { return now; });
  using std::chrono::milliseconds;
  const std::pair<milliseconds, bool> cases[] = {
      {milliseconds(0), true}, {milliseconds(6900), true}, {milliseconds(7000), false}, {milliseconds(60000), false}};
  for (const auto& [age, kept] : cases) {
    toasts.store(boost::json::value("hello"));
    now += age;
    EXPECT_EQ(toasts.take(), kept ? boost::json::value("hello") : boost::json::value(nullptr)) << age.count();
    EXPECT_TRUE(toasts.take().is_null());  // taken either way
  }
  EXPECT_TRUE(toasts.take().is_null());
}

TEST(PendingPayloads, OverlayKeptUntilTakenOrCleared) {
  OverlayState overlay;
  EXPECT_TRUE(overlay.take().is_null());
  overlay.store(boost::json::value(1));
  overlay.store(boost::json::value(2));
  EXPECT_EQ(overlay.take(), boost::json::value(2));
  EXPECT_TRUE(overlay.take().is_null());
  overlay.store(boost::json::value(3));
  overlay.clear();
  EXPECT_TRUE(overlay.take().is_null());
}

}  // namespace
}  // namespace tovik_app

namespace tovik_app {
namespace {

// A small page drawing: '#' opaque, '+' at 60 % (antialiased edge), '.' a 30 % shadow, ' ' clear.
std::vector<std::uint8_t> argb(const std::vector<std::string>& rows) {
  std::vector<std::uint8_t> pixels;
  for (const std::string& row : rows) {
    for (char c : row) {
      const std::uint32_t alpha = c == '#' ? 255 : c == '+' ? 153 : c == '.' ? 77 : 0;
      const std::uint32_t pixel = alpha << 24 | 0x202020;
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(&pixel);
      pixels.insert(pixels.end(), bytes, bytes + 4);
    }
  }
  return pixels;
}

TEST(WindowShape, TheRunsOfWhatThePageDraws) {
  const std::vector<std::string> page{
      "        ",
      " +####+ ",
      " ###### ",
      " ###### ",
      " +####+.",
      "  ....  ",
  };
  const auto pixels = argb(page);
  EXPECT_EQ(opaque_runs(pixels.data(), 8, 6, 8 * 4),
            (std::vector<ShapeRect>{{1, 1, 6, 4}})) << "rows of equal runs merge; the shadow stays out";
  const std::vector<std::string> two{
      "##  ##",
      "##  ##",
      "######",
  };
  const auto both = argb(two);
  EXPECT_EQ(opaque_runs(both.data(), 6, 3, 6 * 4),
            (std::vector<ShapeRect>{{0, 0, 2, 2}, {4, 0, 2, 2}, {0, 2, 6, 1}}));
  const auto clear = argb({"    ", "    "});
  EXPECT_TRUE(opaque_runs(clear.data(), 4, 2, 16).empty());
}

}  // namespace
}  // namespace tovik_app
