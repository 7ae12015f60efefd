// The toast and voice-overlay windows on the primary monitor of the test display (1280 × 1024 at
// scale 1), read back from the X server with xdotool.

#include <gtest/gtest.h>

#include <xcb/shape.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <regex>

#include "desktop/core/placement.hpp"
#include "desktop/tests/support/host_process.hpp"
#include "tests/support/server_process.hpp"

namespace tovik_app::test {
namespace {

// The window's position as the X server reports it.
std::optional<Point> position_of(std::uint64_t xid) {
  const std::string text = command_output("xdotool getwindowgeometry " + std::to_string(xid));
  std::smatch match;
  if (!std::regex_search(text, match, std::regex("Position: (-?\\d+),(-?\\d+)"))) return std::nullopt;
  return Point{std::stoi(match[1]), std::stoi(match[2])};
}

// The window's bounding shape as the X server holds it: its rectangles, or nullopt when the
// window is not shaped.
std::optional<std::vector<xcb_rectangle_t>> bounding_shape(std::uint64_t xid) {
  xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
  std::optional<std::vector<xcb_rectangle_t>> shape;
  auto* extents = xcb_shape_query_extents_reply(
      connection, xcb_shape_query_extents(connection, static_cast<xcb_window_t>(xid)), nullptr);
  if (extents != nullptr && extents->bounding_shaped) {
    auto* reply = xcb_shape_get_rectangles_reply(
        connection, xcb_shape_get_rectangles(connection, static_cast<xcb_window_t>(xid), XCB_SHAPE_SK_BOUNDING),
        nullptr);
    if (reply != nullptr) {
      const xcb_rectangle_t* rects = xcb_shape_get_rectangles_rectangles(reply);
      shape.emplace(rects, rects + xcb_shape_get_rectangles_rectangles_length(reply));
      std::free(reply);
    }
  }
  std::free(extents);
  xcb_disconnect(connection);
  return shape;
}

bool visible(HostProcess& host, std::string_view window) {
  return host.invoke("window_is_visible", {}, window).value == true;
}

TEST(SecondaryWindows, ToastLandsAtTheComputedCornerAndThePageShowsIt) {
  tovik::test::TempDir home;
  HostProcess host({.data_home = home.path()});
  host.wait_for_page();
  const Monitor screen{0, 0, 1280, 1024, 1.0};

  const std::string_view corners[] = {"bottom-right", "top-left", "bottom-left", "center"};
  for (std::string_view corner : corners) {
    const boost::json::object payload{{"kind", "dms"}, {"title", "Ada"}, {"body", "hi"}, {"corner", corner}};
    const Invoked shown = host.invoke("show_toast", {{"corner", corner}, {"payload", payload}});
    ASSERT_TRUE(shown.ok) << shown.error;
    host.wait_for_page("toast");
    // The toast page shows its window itself once it has the toast.
    ASSERT_TRUE(eventually([&] { return visible(host, "toast"); })) << corner;
    const auto xid = host.xid("toast");
    ASSERT_TRUE(xid);
    const Point expected = toast_position(screen, parse_corner(corner));
    EXPECT_TRUE(eventually([&] { return position_of(*xid) == expected; }))
        << corner << ": expected " << expected.x << "," << expected.y;
    host.invoke("hide_toast_window", {}, "toast");
  }
  // Every toast reached the page (the first through the pending payload or the event); the last
  // one is still pending for a page that would load now, and only once.
  EXPECT_EQ(host.eval("return window.shown.length;", "toast"), 4);
  EXPECT_EQ(host.invoke("take_pending_toast", {}, "toast").value.at("corner"), "center");
  EXPECT_EQ(host.invoke("take_pending_toast", {}, "toast").value, nullptr);
}

// The test display has no compositing manager: the toast window's clear pixels would show black,
// so the window is cut to the card its page draws, and shows nothing before that.
TEST(SecondaryWindows, WithoutACompositorTheToastIsCutToWhatItsPageDraws) {
  tovik::test::TempDir home;
  HostProcess host({.data_home = home.path()});
  host.wait_for_page();
  const boost::json::object payload{{"kind", "dms"}, {"title", "Ada"}, {"body", "hi"}, {"corner", "top-left"}};
  ASSERT_TRUE(host.invoke("show_toast", {{"corner", "top-left"}, {"payload", payload}}).ok);
  host.wait_for_page("toast");
  const auto xid = host.xid("toast");
  ASSERT_TRUE(xid);
  const auto card = [&] {
    const auto shape = bounding_shape(*xid);
    return shape && shape->size() == 1 && shape->front().x == 10 && shape->front().y == 10 &&
           shape->front().width == 300 && shape->front().height == 80;
  };
  ASSERT_TRUE(eventually(card)) << "shape: " << (bounding_shape(*xid) ? bounding_shape(*xid)->size() : 0)
                                << " rectangles";
  EXPECT_TRUE(visible(host, "toast"));
}

TEST(SecondaryWindows, OverlayIsPlacedOnceAndGetsItsPayload) {
  tovik::test::TempDir home;
  HostProcess host({.data_home = home.path()});
  host.wait_for_page();
  EXPECT_TRUE(host.invoke("hide_voice_overlay").ok);  // before any overlay: no window made
  EXPECT_EQ(host.invoke("window_get_all_windows").value, (boost::json::array{"main"}));

  const boost::json::object payload{{"participants", boost::json::array{}}, {"badge", nullptr}};
  ASSERT_TRUE(host.invoke("show_voice_overlay", {{"payload", payload}}).ok);
  host.wait_for_page("voice-overlay");
  const auto xid = host.xid("voice-overlay");
  ASSERT_TRUE(xid);
  EXPECT_TRUE(eventually([&] { return position_of(*xid) == Point{16, 16}; }));
  EXPECT_TRUE(eventually([&] { return host.eval("return window.shown.length;", "voice-overlay") == 1; }));
  EXPECT_EQ(host.eval("return window.shown[0];", "voice-overlay"), payload);

  // Moved by someone else, a second overlay keeps the window where it is.
  command_output("xdotool windowmove " + std::to_string(*xid) + " 300 200");
  ASSERT_TRUE(eventually([&] { return position_of(*xid) == Point{300, 200}; }));
  ASSERT_TRUE(host.invoke("show_voice_overlay", {{"payload", payload}}).ok);
  EXPECT_EQ(position_of(*xid), (Point{300, 200}));

  ASSERT_TRUE(host.invoke("hide_voice_overlay").ok);
  EXPECT_FALSE(visible(host, "voice-overlay"));
  EXPECT_EQ(host.invoke("take_pending_voice_overlay").value, nullptr);
}

}  // namespace
}  // namespace tovik_app::test
