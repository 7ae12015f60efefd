#pragma once

// The host's three windows, by label: "main" (opened at start), and "toast" and "voice-overlay",
// created hidden by the first command that needs them and then kept until the application ends.
//
//   Windows& windows = *call.host.windows;
//   if (auto made = windows.ensure(WindowKind::toast); !made) return std::unexpected(made.error());
//   auto monitor = windows.primary_monitor();            // physical pixels, or "no primary monitor"
//   windows.move_to("toast", toast_position(*monitor, corner));
//   windows.emit("toast", "tovik://toast", payload);
//
// Every public operation may be called from any thread; it runs on the main thread. Positions
// and sizes of monitors are physical pixels (logical pixels times the monitor's scale). A window
// that does not exist makes show, hide, focus, attention and emit do nothing.
//
// The toast and voice-overlay windows are transparent where their pages draw nothing. On a screen
// without a compositing manager those pixels would show black, so there each of them is cut to
// what its page draws (core/window_shape.hpp): the shape follows the page a moment after the
// window is shown and after every payload it is sent, and until the first shape is known the
// window shows nothing at all. A compositing manager that starts later lifts the shapes.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "desktop/core/placement.hpp"

namespace tovik_app {

struct Host;

enum class WindowKind : std::uint8_t { main, toast, overlay };

std::string_view window_label(WindowKind kind);

class Windows {
 public:
  Windows(Host& host, GtkApplication* app);

  std::expected<void, std::string> ensure(WindowKind kind);
  bool exists(std::string_view label);
  std::expected<Monitor, std::string> primary_monitor();
  std::expected<void, std::string> move_to(std::string_view label, Point physical);
  std::expected<void, std::string> ignore_mouse(std::string_view label);
  void show(std::string_view label);
  void hide(std::string_view label);
  // Unminimize, show and focus.
  void focus(std::string_view label);
  void request_attention(std::string_view label);
  void emit(std::string_view label, std::string_view event, const boost::json::value& payload);
  void emit_all(std::string_view event, const boost::json::value& payload);

  // Main thread only: nullptr when the window does not exist.
  GtkWindow* window(std::string_view label) const;
  WebKitWebView* view(std::string_view label) const;
  // Runs fn(label, window) for every existing window; main thread only.
  void for_each(const std::function<void(std::string_view, GtkWindow*)>& fn) const;

 private:
  struct Entry {
    GtkWindow* window = nullptr;
    WebKitWebView* view = nullptr;
    bool reshape_pending = false;
  };
  Entry* find(std::string_view label);
  const Entry* find(std::string_view label) const;
  void create(WindowKind kind);
  bool composited() const;
  void fit_to_page_later(Entry& entry);
  void fit_to_page(Entry& entry);
  void follow_compositing(GdkScreen* screen);

  Host& host_;
  GtkApplication* app_;
  WebKitWebContext* context_ = nullptr;
  Entry main_, toast_, overlay_;
};

}  // namespace tovik_app
