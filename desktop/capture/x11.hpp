#pragma once

// The X server as the capture side sees it: monitors (RandR), top-level windows (the window
// manager's client list, or the root's mapped children when no window manager keeps one), their
// pictures (Composite for windows, so covered windows still show; MIT-SHM where the server has
// it) and the pointer.
//
//   auto x = X11Display::open();                    // $DISPLAY; an error text when it cannot
//   auto monitors = (*x)->monitors();               // RandR monitors in the server's order
//   auto windows = (*x)->windows();
//   auto shot = (*x)->screenshot({SourceKind::window, 0x400007});   // BGRA Image, or why not
//   auto grab = (*x)->grabber(ref, GrabMethod::shared_memory);       // repeated grabs, reused memory
//
// Each object owns one connection and is used from one thread at a time. Attributes that cannot
// be read take neutral values (empty title, 0 size, not minimized, empty application name, pid 0).

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/capture/image.hpp"
#include "desktop/capture/source_id.hpp"
#include "desktop/core/placement.hpp"  // Point

namespace tovik_app {

struct MonitorInfo {
  std::uint32_t id = 0;  // the RandR output of the monitor (its name atom when it has none)
  std::int32_t x = 0, y = 0;
  std::uint32_t width = 0, height = 0;
};

struct WindowInfo {
  std::uint32_t id = 0;
  std::string title;
  std::string app_name;  // the class part of WM_CLASS
  std::uint32_t pid = 0;
  std::int32_t x = 0, y = 0;  // position of the window's top-left corner on the root
  std::uint32_t width = 0, height = 0;
  bool minimized = false;
};

// Whether a source can be pictured now. A window that exists but is not viewable (unmapped:
// minimised, withdrawn, on another desktop of some window managers) is hidden; a destroyed
// window or a monitor no longer listed is gone.
enum class SourceState : std::uint8_t { viewable, hidden, gone };

enum class GrabMethod : std::uint8_t {
  shared_memory,  // MIT-SHM: the server writes into memory both sides map
  plain,          // GetImage: every picture travels over the socket
};

// Pictures of one source, taken again and again. A grab's view stays valid until the next grab.
class Grabber {
 public:
  virtual ~Grabber() = default;
  // The source's current picture; an error once it cannot be taken (the window is gone, the
  // monitor was removed, the server refused the drawable).
  virtual std::expected<PixelView, std::string> grab() = 0;
};

class X11Display {
 public:
  static std::expected<std::unique_ptr<X11Display>, std::string> open();
  virtual ~X11Display() = default;

  virtual std::expected<std::vector<MonitorInfo>, std::string> monitors() = 0;
  virtual std::expected<std::vector<WindowInfo>, std::string> windows() = 0;
  virtual std::expected<Image, std::string> screenshot(SourceRef source) = 0;
  // Whether MIT-SHM grabs work on this connection (version 1.2, memory passed as a file).
  virtual bool shared_memory_available() = 0;
  virtual std::expected<std::unique_ptr<Grabber>, std::string> grabber(SourceRef source, GrabMethod method) = 0;
  virtual SourceState source_state(SourceRef source) = 0;
  // The pointer on the root window; nullopt when it cannot be read.
  virtual std::optional<Point> pointer() = 0;
};

}  // namespace tovik_app
