#pragma once

// What can be shared: the listed sources, their thumbnails, the stream geometry of a chosen one
// and its place on the screen.
//
//   auto x = X11Display::open();
//   std::vector<CaptureSource> list = list_sources(**x, getpid());   // displays, then windows
//   load_thumbnails(**x, ids, [&](SourceThumbnail t) { return emit(t); });   // false: stop
//   auto dims = resolve_source_dimensions(**x, "window:4821", 1920, 1080);   // or the error text
//   Point origin = source_origin(**x, "monitor:66");                          // (0, 0) when unknown
//
// A window is listed unless its title is empty, it is minimized, it is smaller than 160 × 120,
// it belongs to this process, or its application is one of the excluded names (exact match).

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "desktop/capture/geometry.hpp"
#include "desktop/capture/x11.hpp"

namespace tovik_app {

struct CaptureSource {
  std::string id;
  std::string title;
  std::string app_name;
  std::string_view kind;  // "monitor" or "window"
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

boost::json::value to_json(const CaptureSource& source);  // keys in order, "thumbnail" empty

struct SourceThumbnail {
  std::string id;         // as requested
  std::string thumbnail;  // Base64 of a JPEG, no data-URL prefix
};

boost::json::value to_json(const SourceThumbnail& thumbnail);

// The sources of one enumeration; a failed enumeration leaves its kind out.
std::vector<CaptureSource> list_sources(const std::expected<std::vector<MonitorInfo>, std::string>& monitors,
                                        const std::expected<std::vector<WindowInfo>, std::string>& windows,
                                        std::uint32_t own_pid);
std::vector<CaptureSource> list_sources(X11Display& display, std::uint32_t own_pid);

// Sends one thumbnail per id that names a known source whose picture and encoding succeeded, in
// the order of `ids`; stops when `send` answers false.
void load_thumbnails(X11Display& display, const std::vector<std::string>& ids,
                     const std::function<bool(SourceThumbnail)>& send);

struct SourceDimensions {
  Size native;
  Size target;
};

// Errors: those of parse_source_id, "Failed to list windows: {e}" / "Failed to list monitors:
// {e}", "Window not found: {n}" / "Monitor not found: {n}".
std::expected<SourceDimensions, std::string> resolve_source_dimensions(X11Display& display, std::string_view id,
                                                                       std::uint32_t max_width,
                                                                       std::uint32_t max_height);

Point source_origin(X11Display& display, std::string_view id);

// True when a picture of the first monitor can be taken.
bool screen_capture_permitted(X11Display& display);

}  // namespace tovik_app
