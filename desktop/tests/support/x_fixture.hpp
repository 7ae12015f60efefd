#pragma once

// Windows of our own on the test's X server (run-in-session.sh), for the capture suites.
//
//   XFixture x;
//   auto editor = x.window({.title = "Editor", .app = "Code", .width = 640, .height = 360,
//                           .colour = 0xff0000});
//   x.unmap(editor);   // hidden, as when minimised; x.map(editor) shows it again
//   x.destroy(editor);
//
// Windows are mapped at once, filled with their colour by the server, and destroyed with the
// fixture. There is no window manager: the root's mapped children are the window list.

#include <cstdint>
#include <string>
#include <vector>

#include <xcb/xcb.h>

namespace tovik_app::test {

struct FixtureWindow {
  std::string title;
  std::string app;
  std::int16_t x = 0, y = 0;
  std::uint16_t width = 200, height = 150;
  std::uint32_t colour = 0x808080;  // 0xRRGGBB
  std::uint32_t pid = 0;            // _NET_WM_PID when not 0
  bool hidden = false;              // _NET_WM_STATE_HIDDEN
};

class XFixture {
 public:
  XFixture();
  ~XFixture();
  XFixture(const XFixture&) = delete;
  XFixture& operator=(const XFixture&) = delete;

  xcb_window_t window(const FixtureWindow& spec);
  void destroy(xcb_window_t window);
  // Unmaps the window (as a window manager does when it is minimised) and maps it again.
  void unmap(xcb_window_t window);
  void map(xcb_window_t window);
  // Waits until the server has handled everything sent so far.
  void sync();

 private:
  xcb_atom_t atom(const char* name);
  xcb_connection_t* connection_;
  xcb_screen_t* screen_;
  std::vector<xcb_window_t> windows_;
};

}  // namespace tovik_app::test
