/*
 * Opens a connection to the X server named by DISPLAY and creates plain windows on its first
 * screen, with the properties a window list reads. Each change ends in sync(), so when a public
 * call returns the server has already carried it out and another connection can see it. windows_
 * holds the windows still to be destroyed with the fixture.
 */
#include "desktop/tests/support/x_fixture.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace tovik_app::test {

XFixture::XFixture() {
  connection_ = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(connection_) != 0) throw std::runtime_error("no X server (run under run-in-session.sh)");
  screen_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
}

XFixture::~XFixture() {
  for (xcb_window_t window : windows_) xcb_destroy_window(connection_, window);
  xcb_disconnect(connection_);
}

xcb_atom_t XFixture::atom(const char* name) {
  auto* reply = xcb_intern_atom_reply(
      connection_, xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
  // No reply gives atom 0, which is XCB_ATOM_NONE.
  const xcb_atom_t value = reply ? reply->atom : 0;
  std::free(reply);
  return value;
}

xcb_window_t XFixture::window(const FixtureWindow& spec) {
  const xcb_window_t window = xcb_generate_id(connection_);
  // The values must stand in the order of their mask bits, lowest first: the back pixel comes
  // before the event mask.
  const std::uint32_t values[] = {spec.colour, XCB_EVENT_MASK_EXPOSURE};
  xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window, screen_->root, spec.x, spec.y, spec.width, spec.height, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
  if (!spec.title.empty()) {
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8,
                        static_cast<std::uint32_t>(spec.title.size()), spec.title.data());
  }
  if (!spec.app.empty()) {
    // WM_CLASS is two NUL-terminated strings, instance and class. Both are the app name here, so
    // "Code" becomes 10 bytes, and the size must count both NULs.
    const std::string wm_class = spec.app + '\0' + spec.app + '\0';
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                        static_cast<std::uint32_t>(wm_class.size()), wm_class.data());
  }
  if (spec.pid != 0) {
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1,
                        &spec.pid);
  }
  if (spec.hidden) {
    const xcb_atom_t hidden = atom("_NET_WM_STATE_HIDDEN");
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window, atom("_NET_WM_STATE"), XCB_ATOM_ATOM, 32, 1,
                        &hidden);
  }
  // Mapping comes after the properties, so whoever sees the window appear can already read its
  // title, class and state.
  xcb_map_window(connection_, window);
  windows_.push_back(window);
  sync();
  return window;
}

void XFixture::destroy(xcb_window_t window) {
  xcb_destroy_window(connection_, window);
  // Forgetting the window keeps the destructor from destroying the same id again.
  windows_.erase(std::remove(windows_.begin(), windows_.end(), window), windows_.end());
  sync();
}

void XFixture::unmap(xcb_window_t window) {
  xcb_unmap_window(connection_, window);
  sync();
}

void XFixture::map(xcb_window_t window) {
  xcb_map_window(connection_, window);
  sync();
}

// The server handles one client's requests in order, so the reply to this cheap query shows that
// all earlier ones are done. Waiting for it also flushes the requests xcb has buffered.
void XFixture::sync() { std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr)); }

}  // namespace tovik_app::test
