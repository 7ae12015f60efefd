// The shell's own commands that pages may use: application facts, events between windows, the
// calling window's queries and its title-bar actions, the web view, deep links, restarting,
// opening links outside and the updater. Each is "<group>_<command>"; window and webview
// commands act on the window whose page calls them. Host events of this group: "window-resized"
// (the calling window's size changed) and "updater-download" (download progress).

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <fmt/core.h>

#include "desktop/core/identity.hpp"
#include "desktop/host/command_table.hpp"
#include "desktop/host/main_thread.hpp"
#include "desktop/host/web_view.hpp"
#include "desktop/host/windows.hpp"

namespace tovik_app {
namespace {

using Result = CommandResult;
using boost::json::object;
using boost::json::value;

// ---- application ----

Result app_name(const Args&, Call&) { return value(identity::product_name); }
Result app_version(const Args&, Call&) { return value(identity::version); }
Result app_identifier(const Args&, Call&) { return value(identity::app_id); }
// Returning nullptr is a success whose result is JSON null, not an error; the commands below use
// it the same way when they have nothing to report.
Result app_bundle_type(const Args&, Call&) { return nullptr; }
// The three numbers are asked of the WebKitGTK library loaded at run time, so they can differ from
// the headers the host was built with.
Result app_shell_version(const Args&, Call&) {
  return value(fmt::format("WebKitGTK {}.{}.{}", webkit_get_major_version(), webkit_get_minor_version(),
                           webkit_get_micro_version()));
}

// ---- events between windows ----

Result event_emit(const Args& args, Call& call) {
  // The caller's label is not passed on, so a receiving page learns who sent the event only if the
  // payload says so.
  call.host.windows->emit_all(args.text("event"), args.json("payload"));
  return nullptr;
}

// The target is a window label such as "main" or "toast". The outcome of emit is not looked at, so
// the page gets null whether or not the event reached a window.
Result event_emit_to(const Args& args, Call& call) {
  call.host.windows->emit(args.text("target"), args.text("event"), args.json("payload"));
  return nullptr;
}

// ---- the calling window ----

GtkWindow* caller_window(Call& call) { return call.host.windows->window(call.caller); }

// Describes a monitor in physical pixels. GDK reports geometry in logical pixels, so position and
// size are multiplied by the monitor's whole-number scale: a 1920x1080 area at x 1920 with scale 2
// becomes 3840x2160 at x 3840. A null monitor gives JSON null, which lets callers pass on a failed
// lookup unchecked.
value monitor_json(GdkMonitor* monitor) {
  if (monitor == nullptr) return nullptr;
  GdkRectangle area{};
  gdk_monitor_get_geometry(monitor, &area);
  const int scale = gdk_monitor_get_scale_factor(monitor);
  const char* model = gdk_monitor_get_model(monitor);
  // GDK may not know the model, and a JSON string cannot be built from a null pointer, so that
  // case becomes JSON null.
  return object{{"name", model != nullptr ? value(model) : value(nullptr)},
                {"position", object{{"x", area.x * scale}, {"y", area.y * scale}}},
                {"size", object{{"width", area.width * scale}, {"height", area.height * scale}}},
                {"scaleFactor", scale}};
}

// The factor between GTK's logical pixels and the physical pixels that the position and size
// queries answer in.
int window_scale(GtkWindow* window) { return gtk_widget_get_scale_factor(GTK_WIDGET(window)); }

// Tests a bit in the state GDK last recorded for the window. A window that is not yet realized has
// no GdkWindow, and every state then counts as not set.
bool has_state(GtkWindow* window, GdkWindowState state) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  return gdk != nullptr && (gdk_window_get_state(gdk) & state) != 0;
}

// A window query: the answer for the calling window, or an error when it has none.
template <class Fn>
Result query(Call& call, Fn&& fn) {
  // The window is looked up afresh on each call, so fn may rely on a non-null pointer but should
  // not keep it. The functions passed here call GTK directly, which is why the commands built on
  // query have sync rows and run on the main thread.
  GtkWindow* window = caller_window(call);
  if (window == nullptr) return std::unexpected("the calling window does not exist");
  return fn(window);
}

// Without a display the loop does not start and the page gets an empty array, not null or an
// error.
Result available_monitors(const Args&, Call&) {
  boost::json::array monitors;
  GdkDisplay* display = gdk_display_get_default();
  for (int i = 0; display != nullptr && i < gdk_display_get_n_monitors(display); ++i) {
    monitors.push_back(monitor_json(gdk_display_get_monitor(display, i)));
  }
  return monitors;
}

// The answer is null when there is no display or when GDK knows of no monitor marked as primary,
// so pages must be ready for that.
Result primary_monitor(const Args&, Call&) {
  GdkDisplay* display = gdk_display_get_default();
  return monitor_json(display ? gdk_display_get_primary_monitor(display) : nullptr);
}

// GDK picks the monitor that holds the largest part of the window. Before the window is realized
// there is nothing to locate, and the answer is null.
Result current_monitor(const Args&, Call& call) {
  return query(call, [](GtkWindow* window) -> Result {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
    return monitor_json(gdk ? gdk_display_get_monitor_at_window(gdk_window_get_display(gdk), gdk) : nullptr);
  });
}

// Takes a point in physical pixels, the unit monitor_json answers in, and returns the first
// monitor that contains it, or null when none does. The point is converted anew for each monitor
// because each has its own scale.
Result monitor_from_point(const Args& args, Call&) {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return nullptr;
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
    GdkMonitor* monitor = gdk_display_get_monitor(display, i);
    GdkRectangle area{};
    gdk_monitor_get_geometry(monitor, &area);
    const double scale = gdk_monitor_get_scale_factor(monitor);
    // With scale 2, a physical x of 5000 becomes 2500, which falls inside a monitor covering
    // logical 1920 to 3840. The scale is a double so that odd coordinates keep their half pixel.
    const double x = args.real("x") / scale, y = args.real("y") / scale;
    // The right and bottom edges are excluded, so a point on the border of two adjoining monitors
    // with the same scale belongs to just one: logical x 1920 is outside a monitor spanning 0 to
    // 1920 and inside its right-hand neighbour.
    if (x >= area.x && x < area.x + area.width && y >= area.y && y < area.y + area.height) {
      return monitor_json(monitor);
    }
  }
  return nullptr;
}

// Unlike the monitor queries, this one fails with an error when a display, seat or pointer is
// lacking, since there is no position to give.
Result cursor_position(const Args&, Call&) {
  GdkDisplay* display = gdk_display_get_default();
  GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (pointer == nullptr) return std::unexpected("no pointer");
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, x, y);
  // The position is logical, so the scale comes from the monitor under the pointer: (100, 50) at
  // scale 2 is answered as (200, 100). Without a monitor there the numbers go out unscaled.
  const int scale = monitor ? gdk_monitor_get_scale_factor(monitor) : 1;
  return object{{"x", x * scale}, {"y", y * scale}};
}

// Only the labels are returned; they are the same strings that event_emit_to accepts as its
// target.
Result get_all_windows(const Args&, Call& call) {
  boost::json::array labels;
  call.host.windows->for_each([&](std::string_view label, GtkWindow*) { labels.emplace_back(label); });
  return labels;
}

// Gives the screen position of the window's own GDK surface, in physical pixels. Until the window
// is realized the answer is (0, 0), not an error.
Result inner_position(const Args&, Call& call) {
  return query(call, [](GtkWindow* window) -> Result {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
    int x = 0, y = 0;
    if (gdk != nullptr) gdk_window_get_origin(gdk, &x, &y);
    const int s = window_scale(window);
    return object{{"x", x * s}, {"y", y * s}};
  });
}

// Differs from inner_position in using the frame extents, which include the title bar and borders
// a window manager adds. An unrealized window again gives (0, 0).
Result outer_position(const Args&, Call& call) {
  return query(call, [](GtkWindow* window) -> Result {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
    GdkRectangle frame{};
    if (gdk != nullptr) gdk_window_get_frame_extents(gdk, &frame);
    const int s = window_scale(window);
    return object{{"x", frame.x * s}, {"y", frame.y * s}};
  });
}

// Measures the window's single child, not the window itself, so anything drawn around the child is
// left out. An 800x600 allocation at scale 2 is answered as 1600x1200. The row "webview_size" uses
// this function too.
Result inner_size(const Args&, Call& call) {
  return query(call, [](GtkWindow* window) -> Result {
    GtkAllocation area{};
    gtk_widget_get_allocation(gtk_bin_get_child(GTK_BIN(window)), &area);
    const int s = window_scale(window);
    return object{{"width", area.width * s}, {"height", area.height * s}};
  });
}

// Reads the same frame rectangle as outer_position, so the two answers describe one box. The size
// is 0 by 0 until the window is realized.
Result outer_size(const Args&, Call& call) {
  return query(call, [](GtkWindow* window) -> Result {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
    GdkRectangle frame{};
    if (gdk != nullptr) gdk_window_get_frame_extents(gdk, &frame);
    const int s = window_scale(window);
    return object{{"width", frame.width * s}, {"height", frame.height * s}};
  });
}

// Turns a yes-or-no test into a command. The test is a template argument, not a captured value, so
// each instance is a plain function that can stand in the table like the handwritten ones, with
// query covering the missing window.
template <bool (*Test)(GtkWindow*)>
Result window_flag(const Args&, Call& call) {
  return query(call, [](GtkWindow* window) -> Result { return Test(window); });
}

bool always_on_top(GtkWindow* w) { return has_state(w, GDK_WINDOW_STATE_ABOVE); }
bool closable(GtkWindow* w) { return gtk_window_get_deletable(w); }
bool decorated(GtkWindow* w) { return gtk_window_get_decorated(w); }
// Reads the window's own sensitive flag.
bool enabled(GtkWindow* w) { return gtk_widget_get_sensitive(GTK_WIDGET(w)); }
bool focused(GtkWindow* w) { return gtk_window_is_active(w); }
bool fullscreen(GtkWindow* w) { return has_state(w, GDK_WINDOW_STATE_FULLSCREEN); }
// GTK has no separate flag for this, so it gives the same answer as resizable; toggle_maximize
// checks that flag as well before it acts.
bool maximizable(GtkWindow* w) { return gtk_window_get_resizable(w); }
bool maximized(GtkWindow* w) { return gtk_window_is_maximized(w); }
// A constant, so the window is not consulted, though window_flag still reports an error if the
// caller has none.
bool minimizable(GtkWindow*) { return true; }
bool minimized(GtkWindow* w) { return has_state(w, GDK_WINDOW_STATE_ICONIFIED); }
bool resizable(GtkWindow* w) { return gtk_window_get_resizable(w); }
// This is the widget's show or hide flag. A minimized window still counts as visible, so a page
// that needs to know about that must ask for the minimized state as well.
bool visible(GtkWindow* w) { return gtk_widget_get_visible(GTK_WIDGET(w)); }

Result scale_factor(const Args&, Call& call) {
  return query(call, [](GtkWindow* window) -> Result { return window_scale(window); });
}

// Either sign is enough for "dark": the application's preference for a dark variant, or a theme
// whose name ends in "-dark". "Adwaita-dark" is dark without the preference, while plain "Adwaita"
// is dark only with it.
Result theme(const Args&, Call&) {
  gboolean prefer_dark = FALSE;
  gchar* name = nullptr;
  g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &name,
               nullptr);
  const bool dark = prefer_dark || (name != nullptr && g_str_has_suffix(name, "-dark"));
  // g_object_get hands out a copy of the string, which must be freed here; g_free accepts null.
  g_free(name);
  return value(dark ? "dark" : "light");
}

Result title(const Args&, Call& call) {
  return query(call, [](GtkWindow* window) -> Result {
    const char* text = gtk_window_get_title(window);
    // A window without a title gives an empty string, so the page always gets a string from an
    // existing window.
    return value(text != nullptr ? text : "");
  });
}

// A window that cannot be resized is left as it is and the call still succeeds. Maximizing is a
// request to the window manager, so window_is_maximized may give the old answer for a moment
// afterwards.
Result toggle_maximize(const Args&, Call& call) {
  return query(call, [](GtkWindow* window) -> Result {
    if (gtk_window_get_resizable(window)) {
      if (gtk_window_is_maximized(window)) {
        gtk_window_unmaximize(window);
      } else {
        gtk_window_maximize(window);
      }
    }
    return nullptr;
  });
}

// Also only a request: null means that it was made, not that the window is already minimized.
Result minimize(const Args&, Call& call) {
  return query(call, [](GtkWindow* window) -> Result {
    gtk_window_iconify(window);
    return nullptr;
  });
}

Result close_window(const Args&, Call& call) {
  return query(call, [](GtkWindow* window) -> Result {
    // The same as the user closing it: the main window ends the application, the others hide.
    gtk_window_close(window);
    return nullptr;
  });
}

// Hands the move over to the window manager, to be called while the user holds the mouse button
// down in the page.
Result start_dragging(const Args&, Call& call) {
  return query(call, [](GtkWindow* window) -> Result {
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    // The page's mouse press does not come along as a GDK event, so its parts are supplied by
    // hand: button 1 is the left one, and GDK_CURRENT_TIME replaces the event's timestamp. x and y
    // stay in logical pixels, which GTK expects, and so are not scaled.
    gtk_window_begin_move_drag(window, 1, x, y, GDK_CURRENT_TIME);
    return nullptr;
  });
}

// ---- web view ----

Result get_all_webviews(const Args& args, Call& call) { return get_all_windows(args, call); }

// The position is relative to the window and fixed at its origin; query is used only to report a
// missing window.
Result webview_position(const Args&, Call& call) {
  return query(call, [](GtkWindow*) -> Result { return object{{"x", 0}, {"y", 0}}; });
}

// Opens the inspector, and a further call does not close it. The answer is null in every case, so
// the page cannot tell an opened inspector from a missing view or from developer extras being
// switched off.
Result toggle_devtools(const Args&, Call& call) {
  WebKitWebView* view = call.host.windows->view(call.caller);
  if (view == nullptr) return nullptr;
  if (!webkit_settings_get_enable_developer_extras(webkit_web_view_get_settings(view))) return nullptr;
  webkit_web_inspector_show(webkit_web_view_get_inspector(view));
  return nullptr;
}

// ---- deep links, process, shell ----

Result deep_link_get_current(const Args&, Call& call) {
  // No links gives null, not an empty array. The list is read without being cleared, so asking
  // again returns the same links. It belongs to the main thread, which the sync row ensures.
  if (call.host.start_links.empty()) return nullptr;
  boost::json::array links;
  for (const auto& link : call.host.start_links) links.emplace_back(link);
  return links;
}

Result process_restart(const Args&, Call& call) {
  // Calling an empty std::function would throw, so a host whose restart is not set answers null
  // and does nothing.
  if (call.host.restart) call.host.restart();
  return nullptr;
}

// The text of an error from open_externally becomes the message of the page's rejected promise.
Result shell_open(const Args& args, Call&) {
  if (auto opened = open_externally(args.text("url")); !opened) return std::unexpected(opened.error());
  return nullptr;
}

// ---- updater ----

Result updater_check(const Args&, Call& call) {
  // There are three outcomes: a failed check is an error, a successful check with no update is
  // null, and otherwise the update is described. That is why the value is unwrapped twice, first
  // from the result and then from the optional.
  auto found = call.host.updater.check();
  if (!found) return std::unexpected(found.error());
  if (!*found) return nullptr;
  const AvailableUpdate& update = **found;
  return object{{"version", update.version},
                {"currentVersion", update.current_version},
                {"notes", update.notes},
                {"date", update.date.empty() ? value(nullptr) : value(update.date)}};
}

// Download progress goes to the calling window as "updater-download" events:
// {"event": "Started", "data": {"contentLength": n or null}}, {"event": "Progress", "data":
// {"chunkLength": n}}, then {"event": "Finished"}.
FetchProgress progress_events(Call& call) {
  // The callbacks keep a host pointer and a copy of the label, not a reference to call, so they do
  // not depend on how long that object lives. They run during the download, away from the main
  // thread, and rely on the window registry accepting calls from any thread.
  Host* host = &call.host;
  std::string label = call.caller;
  return FetchProgress{
      .started =
          [host, label](std::optional<std::uint64_t> length) {
            host->windows->emit(label, "updater-download",
                                object{{"event", "Started"},
                                       {"data", object{{"contentLength", length ? value(*length) : value(nullptr)}}}});
          },
      .chunk =
          [host, label](std::size_t length) {
            host->windows->emit(label, "updater-download",
                                object{{"event", "Progress"}, {"data", object{{"chunkLength", length}}}});
          },
  };
}

Result updater_download(const Args&, Call& call) {
  if (auto done = call.host.updater.download(progress_events(call)); !done) return std::unexpected(done.error());
  // Sent only after a successful download; a failed one ends with the rejected call and no
  // "Finished" event.
  call.host.windows->emit(call.caller, "updater-download", object{{"event", "Finished"}});
  return nullptr;
}

// The page names no version or file, so what gets installed depends on what the shared Updater
// holds.
Result updater_install(const Args&, Call& call) {
  if (auto done = call.host.updater.install(); !done) return std::unexpected(done.error());
  return nullptr;
}

// A failed download is returned as it is and nothing is installed. "Finished" goes out between the
// two steps, so it marks the end of the download, not of the installation.
Result updater_download_and_install(const Args& args, Call& call) {
  if (auto done = updater_download(args, call); !done) return done;
  return updater_install(args, call);
}

}  // namespace

// Sync rows run on the main thread, which the window commands need because they call GTK directly;
// a new row in another mode must reach GTK through on_main or post_to_main. A sync command also
// holds up the event loop until it returns, so slow work does not belong in one.
std::vector<Command> shell_commands() {
  return {
      {"app_name", Mode::sync, {}, app_name},
      {"app_version", Mode::sync, {}, app_version},
      {"app_identifier", Mode::sync, {}, app_identifier},
      {"app_bundle_type", Mode::sync, {}, app_bundle_type},
      {"app_shell_version", Mode::sync, {}, app_shell_version},
      {"event_emit", Mode::sync, {{"event", ArgType::text}, {"payload", ArgType::json, false}}, event_emit},
      {"event_emit_to",
       Mode::sync,
       {{"target", ArgType::text}, {"event", ArgType::text}, {"payload", ArgType::json, false}},
       event_emit_to},
      {"window_available_monitors", Mode::sync, {}, available_monitors},
      {"window_current_monitor", Mode::sync, {}, current_monitor},
      {"window_primary_monitor", Mode::sync, {}, primary_monitor},
      {"window_monitor_from_point", Mode::sync, {{"x", ArgType::number}, {"y", ArgType::number}}, monitor_from_point},
      {"window_cursor_position", Mode::sync, {}, cursor_position},
      {"window_get_all_windows", Mode::sync, {}, get_all_windows},
      {"window_inner_position", Mode::sync, {}, inner_position},
      {"window_outer_position", Mode::sync, {}, outer_position},
      {"window_inner_size", Mode::sync, {}, inner_size},
      {"window_outer_size", Mode::sync, {}, outer_size},
      {"window_is_always_on_top", Mode::sync, {}, window_flag<always_on_top>},
      {"window_is_closable", Mode::sync, {}, window_flag<closable>},
      {"window_is_decorated", Mode::sync, {}, window_flag<decorated>},
      {"window_is_enabled", Mode::sync, {}, window_flag<enabled>},
      {"window_is_focused", Mode::sync, {}, window_flag<focused>},
      {"window_is_fullscreen", Mode::sync, {}, window_flag<fullscreen>},
      {"window_is_maximizable", Mode::sync, {}, window_flag<maximizable>},
      {"window_is_maximized", Mode::sync, {}, window_flag<maximized>},
      {"window_is_minimizable", Mode::sync, {}, window_flag<minimizable>},
      {"window_is_minimized", Mode::sync, {}, window_flag<minimized>},
      {"window_is_resizable", Mode::sync, {}, window_flag<resizable>},
      {"window_is_visible", Mode::sync, {}, window_flag<visible>},
      {"window_scale_factor", Mode::sync, {}, scale_factor},
      {"window_theme", Mode::sync, {}, theme},
      {"window_title", Mode::sync, {}, title},
      {"window_internal_toggle_maximize", Mode::sync, {}, toggle_maximize},
      {"window_toggle_maximize", Mode::sync, {}, toggle_maximize},
      {"window_minimize", Mode::sync, {}, minimize},
      {"window_close", Mode::sync, {}, close_window},
      {"window_start_dragging", Mode::sync, {}, start_dragging},
      {"webview_get_all_webviews", Mode::sync, {}, get_all_webviews},
      {"webview_position", Mode::sync, {}, webview_position},
      {"webview_size", Mode::sync, {}, inner_size},
      {"webview_internal_toggle_devtools", Mode::sync, {}, toggle_devtools},
      {"deep_link_get_current", Mode::sync, {}, deep_link_get_current},
      {"process_restart", Mode::sync, {}, process_restart},
      {"shell_open", Mode::sync, {{"url", ArgType::text}}, shell_open},
      // Network fetches that may take long: threads of their own.
      {"updater_check", Mode::own_thread, {}, updater_check},
      {"updater_download", Mode::own_thread, {}, updater_download},
      {"updater_install", Mode::async, {}, updater_install},
      {"updater_download_and_install", Mode::own_thread, {}, updater_download_and_install},
  };
}

}  // namespace tovik_app
