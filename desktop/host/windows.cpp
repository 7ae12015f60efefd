/*
 * Owns the main, toast and voice-overlay windows, each a GTK window around a web view, and lets
 * commands address them by label. ensure makes a window on first use; the other calls look it up
 * with find and do nothing or return an error when it is not there. What the commands call runs
 * through on_main and may come from other threads, while window, view and for_each touch the
 * entries directly and belong on the main thread. On a screen without compositing, show and emit
 * also schedule a snapshot of a secondary page, whose opaque parts become the window's shape.
 */
#include "desktop/host/windows.hpp"

#include <boost/json/object.hpp>

#include "desktop/core/window_shape.hpp"
#include "desktop/host/bridge.hpp"
#include "desktop/host/host.hpp"
#include "desktop/host/main_thread.hpp"
#include "desktop/host/web_view.hpp"

namespace tovik_app {
namespace {

// Width and height are in GTK's logical pixels, before the scale factor; path is what page_uri
// turns into the page's address.
struct Settings {
  const char* path;
  const char* title;
  int width;
  int height;
};

Settings settings_for(WindowKind kind) {
  switch (kind) {
    case WindowKind::main: return {"/", "TOVIK", 1280, 800};
    case WindowKind::toast: return {"/toast", "Tovik", toast_width, toast_height};
    case WindowKind::overlay: return {"/overlay", "Tovik", overlay_width, overlay_height};
  }
  // Reached only by a value outside the enum, which is then treated as the main window.
  return {"/", "TOVIK", 1280, 800};
}

gboolean on_main_delete(GtkWidget*, GdkEvent*, gpointer app) {
  // Closing the main window ends the application (status 0); the secondary windows do not.
  g_application_quit(G_APPLICATION(app));
  // TRUE keeps GTK from destroying the window as well; the quitting application takes care of it.
  return TRUE;
}

gboolean on_focus_in(GtkWidget* widget, GdkEvent*, gpointer) {
  // Ends the attention request set by request_attention as soon as the user comes to the window.
  // FALSE lets GTK's own focus handling run afterwards.
  gtk_window_set_urgency_hint(GTK_WINDOW(widget), FALSE);
  return FALSE;
}

// Pages that draw their own title bar follow the window's size and maximized state through this
// event: {"width": w, "height": h} in physical pixels, sent when the size changes.
gboolean on_configure(GtkWidget* widget, GdkEventConfigure* event, gpointer data) {
  auto* view = static_cast<WebKitWebView*>(data);
  const int scale = gtk_widget_get_scale_factor(widget);
  // GTK reports logical pixels: a 1280 by 800 window at scale 2 is sent to the page as 2560 by
  // 1600.
  const int width = event->width * scale, height = event->height * scale;
  // The last size sent is kept on the widget itself. Before the first event both values read as 0,
  // so the first real size is always sent; moving the window also raises this signal but sends
  // nothing.
  const int last_width = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(widget), "tovik-width"));
  const int last_height = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(widget), "tovik-height"));
  if (width != last_width || height != last_height) {
    g_object_set_data(G_OBJECT(widget), "tovik-width", GINT_TO_POINTER(width));
    g_object_set_data(G_OBJECT(widget), "tovik-height", GINT_TO_POINTER(height));
    emit_event(view, "window-resized", boost::json::object{{"width", width}, {"height", height}});
  }
  return FALSE;
}

// How long a page's entrance animation takes to settle before its drawing is measured.
constexpr guint reshape_delay_ms = 250;

// Converts runs in picture pixels to window coordinates. Fractions are cut off, and the minimum of
// 1 keeps thin runs alive: at scale 2, a run at y 5 with height 1 becomes y 2 with height 1, where
// plain division would give it height 0 and drop it. The caller destroys the region.
cairo_region_t* region_of(const std::vector<ShapeRect>& rects, double scale) {
  cairo_region_t* region = cairo_region_create();
  for (const ShapeRect& r : rects) {
    const cairo_rectangle_int_t rect{static_cast<int>(r.x / scale), static_cast<int>(r.y / scale),
                                     std::max(1, static_cast<int>(r.width / scale)),
                                     std::max(1, static_cast<int>(r.height / scale))};
    cairo_region_union_rectangle(region, &rect);
  }
  return region;
}

// A null region removes the shape and makes the whole window visible, whereas an empty region
// hides all of it. The region stays the caller's to destroy.
void set_shape(GtkWindow* window, cairo_region_t* region) {
  gtk_widget_shape_combine_region(GTK_WIDGET(window), region);
}

// The visual has to be set before the window is realized. Where the screen offers none with alpha,
// the window keeps its default one. Marking it app-paintable stops the theme from filling the
// background.
void make_transparent(GtkWindow* window) {
  GdkScreen* screen = gtk_widget_get_screen(GTK_WIDGET(window));
  if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(GTK_WIDGET(window), visual);
  gtk_widget_set_app_paintable(GTK_WIDGET(window), TRUE);
}

}  // namespace

// These labels are also spelled out in find, for_each and the window commands, so a change here
// has to be made there too.
std::string_view window_label(WindowKind kind) {
  switch (kind) {
    case WindowKind::main: return "main";
    case WindowKind::toast: return "toast";
    case WindowKind::overlay: return "voice-overlay";
  }
  return "main";
}

Windows::Windows(Host& host, GtkApplication* app) : host_(host), app_(app) {}

bool Windows::composited() const {
  GdkScreen* screen = gdk_screen_get_default();
  return screen != nullptr && gdk_screen_is_composited(screen);
}

// A moment after the page changed, its drawing becomes the window's shape; changes meanwhile are
// folded into that one measurement.
void Windows::fit_to_page_later(Entry& entry) {
  // With compositing, real transparency does the job and no shape is needed; the main window is
  // never shaped. While a measurement is pending, further changes need no timer of their own.
  if (composited() || entry.reshape_pending || &entry == &main_) return;
  entry.reshape_pending = true;
  struct Later {
    Windows* windows;
    Entry* entry;
  };
  // The timer keeps plain pointers to this object and to one of its entries, so the object has to
  // outlive the delay. The last argument frees the Later once the source is removed, whether or
  // not it ran.
  g_timeout_add_full(G_PRIORITY_DEFAULT, reshape_delay_ms,
                     [](gpointer data) -> gboolean {
                       auto* later = static_cast<Later*>(data);
                       // Reset before measuring, so a change that arrives while the snapshot is
                       // being taken starts a new measurement and is not lost.
                       later->entry->reshape_pending = false;
                       later->windows->fit_to_page(*later->entry);
                       return G_SOURCE_REMOVE;
                     },
                     new Later{this, &entry}, [](gpointer data) { delete static_cast<Later*>(data); });
}

void Windows::fit_to_page(Entry& entry) {
  // Asked again because a compositor may have started during the delay.
  if (composited() || entry.view == nullptr) return;
  // The snapshot arrives later, so the window is passed along with a reference of its own, which
  // the callback has to give back on each way out.
  webkit_web_view_get_snapshot(
      entry.view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_TRANSPARENT_BACKGROUND, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* window = static_cast<GtkWindow*>(data);
        GError* error = nullptr;
        cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (surface == nullptr) {
          // Better the whole window than none of it.
          if (error != nullptr) g_error_free(error);
          set_shape(window, nullptr);
          g_object_unref(window);
          return;
        }
        // Cairo needs pending drawing flushed before the pixels are read directly.
        cairo_surface_flush(surface);
        double scale = 1, unused = 1;
        // On a scaled display the picture has more pixels than the window has units. Only the
        // horizontal scale is used, for both directions.
        cairo_surface_get_device_scale(surface, &scale, &unused);
        const auto rects = opaque_runs(cairo_image_surface_get_data(surface), cairo_image_surface_get_width(surface),
                                       cairo_image_surface_get_height(surface), cairo_image_surface_get_stride(surface));
        cairo_region_t* region = region_of(rects, scale > 0 ? scale : 1);
        GdkScreen* screen = gtk_widget_get_screen(GTK_WIDGET(window));
        // A compositor that started while the snapshot was under way has already had the shape
        // removed by follow_compositing, and applying this one would cut the window again.
        if (!gdk_screen_is_composited(screen)) set_shape(window, region);
        cairo_region_destroy(region);
        cairo_surface_destroy(surface);
        g_object_unref(window);
      },
      g_object_ref(entry.window));
}

// Keeps the secondary windows right when a compositor starts or stops while the application runs:
// starting one removes the shapes, stopping it schedules a measurement. create calls this once,
// together with making the context, so the signal is not connected twice.
void Windows::follow_compositing(GdkScreen* screen) {
  g_signal_connect(screen, "composited-changed", G_CALLBACK(+[](GdkScreen* changed, gpointer data) {
                     auto* self = static_cast<Windows*>(data);
                     for (Entry* entry : {&self->toast_, &self->overlay_}) {
                       if (entry->window == nullptr) continue;
                       if (gdk_screen_is_composited(changed)) {
                         set_shape(entry->window, nullptr);
                       } else {
                         self->fit_to_page_later(*entry);
                       }
                     }
                   }),
                   this);
}

// An entry counts as existing only once it holds a window; an unknown label gives null, just like
// a window not made yet. There is no switch to the main thread here, so callers must already be on
// it.
Windows::Entry* Windows::find(std::string_view label) {
  if (label == "main") return main_.window ? &main_ : nullptr;
  if (label == "toast") return toast_.window ? &toast_ : nullptr;
  if (label == "voice-overlay") return overlay_.window ? &overlay_ : nullptr;
  return nullptr;
}

const Windows::Entry* Windows::find(std::string_view label) const {
  // The other overload changes nothing, so sharing its lookup through the cast keeps the labels in
  // one place.
  return const_cast<Windows*>(this)->find(label);
}

// Runs on the main thread, and only when the entry is empty; ensure sees to both. A second call
// for the same kind would overwrite the entry and lose track of the first window.
void Windows::create(WindowKind kind) {
  // The first window of any kind makes the context, and later ones share it along with its
  // storage.
  if (context_ == nullptr) {
    context_ = create_web_context(host_);
    if (GdkScreen* screen = gdk_screen_get_default()) follow_compositing(screen);
  }
  const Settings settings = settings_for(kind);
  Entry& entry = kind == WindowKind::main ? main_ : kind == WindowKind::toast ? toast_ : overlay_;
  const bool secondary = kind != WindowKind::main;

  GtkWindow* window = GTK_WINDOW(gtk_application_window_new(app_));
  gtk_window_set_title(window, settings.title);
  gtk_window_set_role(window, std::string(window_label(kind)).c_str());
  if (secondary) {
    // A window that cannot be resized takes its size from the size request and ignores a default
    // size, hence the different call for the main window.
    gtk_widget_set_size_request(GTK_WIDGET(window), settings.width, settings.height);
    gtk_window_set_decorated(window, FALSE);
    gtk_window_set_resizable(window, FALSE);
    gtk_window_set_keep_above(window, TRUE);
    // Together with the next line this keeps a toast or overlay from taking the keyboard away from
    // what the user is typing in.
    gtk_window_set_accept_focus(window, FALSE);
    gtk_window_set_focus_on_map(window, FALSE);
    gtk_window_set_skip_taskbar_hint(window, TRUE);
    gtk_window_set_skip_pager_hint(window, TRUE);
    gtk_window_set_type_hint(window, GDK_WINDOW_TYPE_HINT_NOTIFICATION);
    make_transparent(window);
    if (!composited()) {
      // Nothing shows until the page's drawing gives the shape.
      cairo_region_t* nothing = cairo_region_create();
      // The shape is applied to the underlying GDK window, which exists only after realizing;
      // make_transparent had to come before this for the visual to count.
      gtk_widget_realize(GTK_WIDGET(window));
      set_shape(window, nothing);
      cairo_region_destroy(nothing);
    }
    // Closing hides a secondary window; the next command that needs it shows it again.
    g_signal_connect(window, "delete-event", G_CALLBACK(gtk_widget_hide_on_delete), nullptr);
  } else {
    gtk_window_set_default_size(window, settings.width, settings.height);
    // The page draws its own title bar; an empty one keeps the window's frame and resize edges.
    GtkWidget* titlebar = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    gtk_widget_set_size_request(titlebar, -1, 0);
    gtk_window_set_titlebar(window, titlebar);
    g_signal_connect(window, "delete-event", G_CALLBACK(on_main_delete), app_);
  }
  g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus_in), nullptr);

  // The secondary flag doubles as the transparency flag, so the main window's view keeps its
  // opaque background.
  WebKitWebView* view = create_web_view(host_, context_, std::string(window_label(kind)), secondary);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show(GTK_WIDGET(view));
  webkit_web_view_load_uri(view, page_uri(settings.path).c_str());
  g_signal_connect(window, "configure-event", G_CALLBACK(on_configure), view);
  // Up to this point find still reports the window as missing.
  entry = Entry{window, view};
  // Secondary windows stay hidden here and appear only through show.
  if (!secondary) gtk_widget_show(GTK_WIDGET(window));
}

std::expected<void, std::string> Windows::ensure(WindowKind kind) {
  // Looking and creating happen in one piece of work on the main thread, so two commands that ask
  // at the same moment cannot both make the window. The lambda captures by reference, which relies
  // on on_main waiting for its result.
  return on_main([&]() -> std::expected<void, std::string> {
    if (find(window_label(kind)) == nullptr) create(kind);
    return {};
  });
}

bool Windows::exists(std::string_view label) {
  return on_main([&] { return find(label) != nullptr; });
}

std::expected<Monitor, std::string> Windows::primary_monitor() {
  return on_main([&]() -> std::expected<Monitor, std::string> {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) return std::unexpected("no display");
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (monitor == nullptr) return std::unexpected("no primary monitor");
    GdkRectangle area{};
    gdk_monitor_get_geometry(monitor, &area);
    const int scale = gdk_monitor_get_scale_factor(monitor);
    // GTK gives the geometry in logical pixels. A monitor of 1920 by 1080 at scale 2 is returned
    // as 3840 by 2160, with its origin scaled in the same way, to suit the physical coordinates
    // move_to takes.
    return Monitor{area.x * scale, area.y * scale, area.width * scale, area.height * scale,
                   static_cast<double>(scale)};
  });
}

std::expected<void, std::string> Windows::move_to(std::string_view label, Point physical) {
  return on_main([&]() -> std::expected<void, std::string> {
    Entry* entry = find(label);
    if (entry == nullptr) return std::unexpected("window " + std::string(label) + " does not exist");
    const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(entry->window));
    // Back from physical to logical pixels by whole division: x 3001 at scale 2 becomes 1500. The
    // scale is the one of the window, not of the monitor the point was worked out for.
    gtk_window_move(entry->window, physical.x / scale, physical.y / scale);
    return {};
  });
}

std::expected<void, std::string> Windows::ignore_mouse(std::string_view label) {
  return on_main([&]() -> std::expected<void, std::string> {
    Entry* entry = find(label);
    if (entry == nullptr) return std::unexpected("window " + std::string(label) + " does not exist");
    // An empty input region lets clicks fall through to whatever is below. It is separate from the
    // visible shape, so set_shape does not undo it.
    cairo_region_t* nothing = cairo_region_create();
    gtk_widget_input_shape_combine_region(GTK_WIDGET(entry->window), nothing);
    cairo_region_destroy(nothing);
    return {};
  });
}

void Windows::show(std::string_view label) {
  on_main([&] {
    if (Entry* entry = find(label)) {
      gtk_widget_show(GTK_WIDGET(entry->window));
      // The shape has to be measured again, as the page may have changed its drawing while the
      // window was hidden.
      fit_to_page_later(*entry);
    }
  });
}

void Windows::hide(std::string_view label) {
  on_main([&] {
    if (Entry* entry = find(label)) gtk_widget_hide(GTK_WIDGET(entry->window));
  });
}

// Covers a minimized window as well as a hidden one: it is restored and shown before it is raised
// and given the focus.
void Windows::focus(std::string_view label) {
  on_main([&] {
    if (Entry* entry = find(label)) {
      gtk_window_deiconify(entry->window);
      gtk_widget_show(GTK_WIDGET(entry->window));
      gtk_window_present(entry->window);
    }
  });
}

void Windows::request_attention(std::string_view label) {
  on_main([&] {
    // The hint stays on until the window receives the focus, where on_focus_in clears it.
    if (Entry* entry = find(label)) gtk_window_set_urgency_hint(entry->window, TRUE);
  });
}

void Windows::emit(std::string_view label, std::string_view event, const boost::json::value& payload) {
  on_main([&] {
    if (Entry* entry = find(label)) {
      emit_event(entry->view, event, payload);
      // An event usually makes the page draw something else, so the shape is scheduled to follow.
      fit_to_page_later(*entry);
    }
  });
}

// Windows that have not been made are skipped. Unlike emit, this schedules no new shape, so an
// event whose handling changes a secondary page's outline should go through emit.
void Windows::emit_all(std::string_view event, const boost::json::value& payload) {
  on_main([&] {
    for (Entry* entry : {&main_, &toast_, &overlay_}) {
      if (entry->view != nullptr) emit_event(entry->view, event, payload);
    }
  });
}

// The pointer is borrowed and is null when the label has no window; the same holds for view below.
GtkWindow* Windows::window(std::string_view label) const {
  const Entry* entry = find(label);
  return entry ? entry->window : nullptr;
}

WebKitWebView* Windows::view(std::string_view label) const {
  const Entry* entry = find(label);
  return entry ? entry->view : nullptr;
}

// Visits the existing windows in a fixed order: main, toast, overlay. The callback runs on the
// calling thread, directly in the loop.
void Windows::for_each(const std::function<void(std::string_view, GtkWindow*)>& fn) const {
  for (const auto* entry : {&main_, &toast_, &overlay_}) {
    if (entry->window != nullptr) {
      fn(entry == &main_ ? "main" : entry == &toast_ ? "toast" : "voice-overlay", entry->window);
    }
  }
}

}  // namespace tovik_app
