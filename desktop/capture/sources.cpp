/*
 * Builds the list of shareable screens and windows, and answers for a chosen id with its
 * thumbnail, size or position. The X11Display overload of list_sources fetches both enumerations
 * and hands them to the other one, which filters and formats without touching the server. The
 * lookups by id parse it and search a fresh enumeration with find_by_id, so no list is kept
 * between calls and a source that has gone is noticed at the next one.
 */
#include "desktop/capture/sources.hpp"

#include <algorithm>
#include <array>
#include <unordered_map>

#include <boost/json/object.hpp>
#include <fmt/core.h>

#include "desktop/capture/jpeg.hpp"

namespace tovik_app {
namespace {

constexpr std::array<std::string_view, 12> excluded_apps = {
    "Dock",           "Siri",           "Finder",         "Spotlight",          "loginwindow",         "WindowServer",
    "SystemUIServer", "Control Center", "AirPlayUIAgent", "TextInputMenuAgent", "Notification Center", "universalAccessAuthWarn"};

constexpr std::uint32_t min_window_width = 160;
constexpr std::uint32_t min_window_height = 120;
constexpr int thumbnail_quality = 60;

// A pid of 0 is taken as unknown and never as this process, so such a window stays listable. The
// size test needs both sides: 800 × 100 is left out because 100 is below 120.
bool listed(const WindowInfo& window, std::uint32_t own_pid) {
  if (window.title.empty()) return false;
  if (window.minimized) return false;
  if (window.width < min_window_width || window.height < min_window_height) return false;
  if (window.pid != 0 && window.pid == own_pid) return false;
  return std::find(excluded_apps.begin(), excluded_apps.end(), window.app_name) == excluded_apps.end();
}

// Returns a pointer into `list`, which must outlive its use, or null when the id is absent.
template <class Info>
const Info* find_by_id(const std::vector<Info>& list, std::uint32_t id) {
  for (const auto& item : list) {
    if (item.id == id) return &item;
  }
  return nullptr;
}

}  // namespace

boost::json::value to_json(const CaptureSource& source) {
  return boost::json::object{{"id", source.id},       {"title", source.title}, {"app_name", source.app_name},
                             {"kind", source.kind},   {"width", source.width}, {"height", source.height},
                             {"thumbnail", ""}};
}

boost::json::value to_json(const SourceThumbnail& thumbnail) {
  return boost::json::object{{"id", thumbnail.id}, {"thumbnail", thumbnail.thumbnail}};
}

std::vector<CaptureSource> list_sources(const std::expected<std::vector<MonitorInfo>, std::string>& monitors,
                                        const std::expected<std::vector<WindowInfo>, std::string>& windows,
                                        std::uint32_t own_pid) {
  std::vector<CaptureSource> out;
  if (monitors) {
    // Titles number the monitors by their place in the list, not by id: ids 66 and 70 become
    // "Screen 1" and "Screen 2", a lone monitor plain "Screen".
    const bool single = monitors->size() == 1;
    std::size_t position = 0;
    for (const auto& monitor : *monitors) {
      ++position;
      out.push_back({source_id(SourceKind::monitor, monitor.id), single ? "Screen" : fmt::format("Screen {}", position),
                     "", "monitor", monitor.width, monitor.height});
    }
  }
  if (windows) {
    for (const auto& window : *windows) {
      if (!listed(window, own_pid)) continue;
      out.push_back({source_id(SourceKind::window, window.id), window.title, window.app_name, "window", window.width,
                     window.height});
    }
  }
  return out;
}

std::vector<CaptureSource> list_sources(X11Display& display, std::uint32_t own_pid) {
  return list_sources(display.monitors(), display.windows(), own_pid);
}

void load_thumbnails(X11Display& display, const std::vector<std::string>& ids,
                     const std::function<bool(SourceThumbnail)>& send) {
  // Both lists are read once for the whole batch. A window closed after that still counts as
  // known, and its failed screenshot then skips it.
  const auto monitors = display.monitors();
  const auto windows = display.windows();
  for (const std::string& id : ids) {
    const auto ref = parse_source_id(id);
    if (!ref) continue;
    // A failed enumeration makes ids of its kind unknown. The filter of list_sources is not
    // applied here, so a window it leaves out can still get a picture.
    const bool known = ref->kind == SourceKind::monitor
                           ? monitors && find_by_id(*monitors, ref->number) != nullptr
                           : windows && find_by_id(*windows, ref->number) != nullptr;
    if (!known) continue;
    const auto shot = display.screenshot(*ref);
    if (!shot) continue;
    const Image small = make_thumbnail(view_of(*shot));
    auto encoded = jpeg_base64(view_of(small), thumbnail_quality);
    // A picture that could not be encoded is skipped: an empty thumbnail shows nothing useful.
    if (!encoded || encoded->empty()) continue;
    if (!send({id, std::move(*encoded)})) return;
  }
}

std::expected<SourceDimensions, std::string> resolve_source_dimensions(X11Display& display, std::string_view id,
                                                                       std::uint32_t max_width,
                                                                       std::uint32_t max_height) {
  const auto ref = parse_source_id(id);
  if (!ref) return std::unexpected(ref.error());
  // Only the list of the wanted kind is read, so a failure to list monitors does not affect a
  // window id.
  Size native;
  if (ref->kind == SourceKind::window) {
    const auto windows = display.windows();
    if (!windows) return std::unexpected(fmt::format("Failed to list windows: {}", windows.error()));
    const auto* window = find_by_id(*windows, ref->number);
    if (window == nullptr) return std::unexpected(fmt::format("Window not found: {}", ref->number));
    native = {window->width, window->height};
  } else {
    const auto monitors = display.monitors();
    if (!monitors) return std::unexpected(fmt::format("Failed to list monitors: {}", monitors.error()));
    const auto* monitor = find_by_id(*monitors, ref->number);
    if (monitor == nullptr) return std::unexpected(fmt::format("Monitor not found: {}", ref->number));
    native = {monitor->width, monitor->height};
  }
  return SourceDimensions{native, target_size(native, max_width, max_height)};
}

Point source_origin(X11Display& display, std::string_view id) {
  const auto ref = parse_source_id(id);
  // A bad id, a failed enumeration and an unknown source all give a default Point, which a caller
  // cannot tell from a source at the top left corner.
  if (!ref) return {};
  if (ref->kind == SourceKind::window) {
    const auto windows = display.windows();
    const auto* window = windows ? find_by_id(*windows, ref->number) : nullptr;
    return window ? Point{window->x, window->y} : Point{};
  }
  const auto monitors = display.monitors();
  const auto* monitor = monitors ? find_by_id(*monitors, ref->number) : nullptr;
  return monitor ? Point{monitor->x, monitor->y} : Point{};
}

bool screen_capture_permitted(X11Display& display) {
  const auto monitors = display.monitors();
  // Takes a real picture of the first monitor and throws it away, so each call costs a full
  // screenshot; no monitors counts as not permitted.
  if (!monitors || monitors->empty()) return false;
  return display.screenshot({SourceKind::monitor, monitors->front().id}).has_value();
}

}  // namespace tovik_app
