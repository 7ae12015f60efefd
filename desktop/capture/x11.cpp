/*
 * Speaks to the X server through xcb: lists monitors and windows, reports their state and copies
 * their pixels. X11Display::open connects and hands the connection to an XcbDisplay, which looks
 * up atoms and extension versions before any other request. A picture starts in area_of, which
 * turns a source into a drawable and rectangle; get_image then copies it over the connection, or
 * shm_get_image has the server write it into a ShmSegment, and free_named gives back the window
 * pixmap. Both grabbers use the display's connection, so they must not outlive it.
 */
#include "desktop/capture/x11.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <unordered_map>

#include <fmt/core.h>
#include <xcb/composite.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

namespace tovik_app {
namespace {

// Replies from xcb are allocated with malloc, so they are released with free and not delete. A
// failed request gives a null Reply, which has to be tested before use.
template <class T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

template <class T>
Reply<T> own(T* reply) {
  return Reply<T>(reply, &std::free);
}

// Names some core protocol errors; other codes keep the plain word, so code 17 reads "X error
// (code 17)". xcb leaves the error null when the connection broke before an answer.
std::string x_error_text(const xcb_generic_error_t* error) {
  if (error == nullptr) return "no answer from the X server";
  std::string_view name = "error";
  switch (error->error_code) {
    case 2: name = "BadValue"; break;
    case 3: name = "BadWindow"; break;
    case 4: name = "BadPixmap"; break;
    case 8: name = "BadMatch"; break;
    case 9: name = "BadDrawable"; break;
    case 10: name = "BadAccess"; break;
    case 11: name = "BadAlloc"; break;
    default: break;
  }
  return fmt::format("X {} (code {})", name, error->error_code);
}

// Latin-1 text (the STRING type of old window names) as UTF-8.
std::string latin1_to_utf8(std::string_view text) {
  std::string out;
  // The loop variable is unsigned because a signed char would make bytes from 0x80 up negative and
  // take the first branch. Example: 0xe9 (é) becomes 0xc3 0xa9.
  for (unsigned char c : text) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(0xc0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3f));
    }
  }
  return out;
}

// A shared-memory segment that both this process and the X server map.
class ShmSegment {
 public:
  ShmSegment(xcb_connection_t* connection) : connection_(connection) {}
  ~ShmSegment() { release(); }

  std::expected<void, std::string> ensure(std::size_t bytes) {
    // The segment only grows: a smaller picture reuses the larger mapping. Growing drops the old
    // memory first, so pointers from data() die here, and a failure leaves the segment empty for
    // the next call to try again.
    if (bytes <= size_) return {};
    release();
    const int fd = memfd_create("tovik-capture", MFD_CLOEXEC);
    if (fd < 0) return std::unexpected(std::string("memfd_create failed"));
    // A new memfd has length zero, and touching a mapping past the end of its file raises SIGBUS,
    // so the size is set first.
    if (ftruncate(fd, static_cast<off_t>(bytes)) != 0) {
      ::close(fd);
      return std::unexpected(std::string("cannot size the capture memory"));
    }
    void* mapped = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (mapped == MAP_FAILED) {
      ::close(fd);
      return std::unexpected(std::string("cannot map the capture memory"));
    }
    // The attach below passes 0 for read-only, since the server is the one that fills the segment.
    // The checked form waits for the answer, so no grab is sent against a segment that was
    // refused.
    segment_ = xcb_generate_id(connection_);
    // The server takes the descriptor over (xcb closes it after sending).
    auto* error = xcb_request_check(connection_, xcb_shm_attach_fd_checked(connection_, segment_, fd, 0));
    if (error != nullptr) {
      const std::string text = x_error_text(error);
      std::free(error);
      munmap(mapped, bytes);
      segment_ = 0;
      return std::unexpected("MIT-SHM attach failed: " + text);
    }
    data_ = static_cast<std::uint8_t*>(mapped);
    size_ = bytes;
    return {};
  }
  xcb_shm_seg_t id() const { return segment_; }
  const std::uint8_t* data() const { return data_; }

 private:
  // Null data_ means nothing is attached, which makes a second call harmless. Detach is sent over
  // the connection, so the segment must be destroyed before xcb_disconnect.
  void release() {
    if (data_ == nullptr) return;
    xcb_shm_detach(connection_, segment_);
    xcb_flush(connection_);
    munmap(data_, size_);
    data_ = nullptr;
    size_ = 0;
  }

  xcb_connection_t* connection_;
  xcb_shm_seg_t segment_ = 0;
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

// A rectangle to copy, in the coordinates of `drawable`: the root for a monitor, a pixmap or the
// window itself for a window. Whoever gets one from area_of must pass it to free_named, even when
// the copy failed.
struct Area {
  xcb_drawable_t drawable;
  std::int16_t x, y;
  std::uint16_t width, height;
  xcb_pixmap_t named_pixmap;  // freed after the grab, 0 when none
};

class XcbDisplay final : public X11Display {
 public:
  XcbDisplay(xcb_connection_t* connection, xcb_screen_t* screen) : connection_(connection), screen_(screen) {
    intern_atoms();
    probe_extensions();
  }
  ~XcbDisplay() override { xcb_disconnect(connection_); }

  std::expected<std::vector<MonitorInfo>, std::string> monitors() override {
    if (!randr_) return std::unexpected(std::string("the X server has no RandR 1.5"));
    auto reply = own(xcb_randr_get_monitors_reply(connection_, xcb_randr_get_monitors(connection_, screen_->root, 1),
                                                  nullptr));
    if (!reply) return std::unexpected(std::string("RandR monitors could not be read"));
    std::vector<MonitorInfo> out;
    for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem > 0;
         xcb_randr_monitor_info_next(&it)) {
      const xcb_randr_monitor_info_t* info = it.data;
      MonitorInfo monitor;
      const int outputs = xcb_randr_monitor_info_outputs_length(info);
      // The first output's id names the monitor; one without outputs falls back to its name atom.
      // area_of and source_state compare source numbers with this value.
      monitor.id = outputs > 0 ? xcb_randr_monitor_info_outputs(info)[0] : info->name;
      monitor.x = info->x;
      monitor.y = info->y;
      monitor.width = info->width;
      monitor.height = info->height;
      out.push_back(monitor);
    }
    return out;
  }

  std::expected<std::vector<WindowInfo>, std::string> windows() override {
    auto ids = top_level_windows();
    if (!ids) return std::unexpected(ids.error());
    return describe(*ids);
  }

  std::expected<Image, std::string> screenshot(SourceRef source) override {
    auto area = area_of(source);
    if (!area) return std::unexpected(area.error());
    auto image = get_image(*area);
    free_named(*area);
    return image;
  }

  bool shared_memory_available() override { return shm_fd_; }

  std::expected<std::unique_ptr<Grabber>, std::string> grabber(SourceRef source, GrabMethod method) override;

  SourceState source_state(SourceRef source) override {
    if (source.kind == SourceKind::monitor) {
      auto list = monitors();
      if (!list) return SourceState::hidden;  // asked again later
      const bool listed = std::any_of(list->begin(), list->end(), [&](const MonitorInfo& m) { return m.id == source.number; });
      return listed ? SourceState::viewable : SourceState::gone;
    }
    xcb_generic_error_t* error = nullptr;
    auto attributes = own(xcb_get_window_attributes_reply(
        connection_, xcb_get_window_attributes(connection_, source.number), &error));
    if (!attributes) {
      // BadWindow: destroyed. No answer at all: the connection to the server is gone.
      std::free(error);
      return SourceState::gone;
    }
    return attributes->map_state == XCB_MAP_STATE_VIEWABLE ? SourceState::viewable : SourceState::hidden;
  }

  std::optional<Point> pointer() override {
    auto reply = own(xcb_query_pointer_reply(connection_, xcb_query_pointer(connection_, screen_->root), nullptr));
    if (!reply || !reply->same_screen) return std::nullopt;
    return Point{reply->root_x, reply->root_y};
  }

  // The picture's area: a monitor's rectangle of the root, or a window's own pixels (through
  // Composite when the server has it, so covered parts are right too).
  std::expected<Area, std::string> area_of(SourceRef source) {
    if (source.kind == SourceKind::monitor) {
      auto list = monitors();
      if (!list) return std::unexpected(list.error());
      for (const auto& monitor : *list) {
        if (monitor.id == source.number) {
          return Area{screen_->root, static_cast<std::int16_t>(monitor.x), static_cast<std::int16_t>(monitor.y),
                      static_cast<std::uint16_t>(monitor.width), static_cast<std::uint16_t>(monitor.height), 0};
        }
      }
      return std::unexpected(fmt::format("Monitor not found: {}", source.number));
    }
    const xcb_window_t window = source.number;
    if (composite_) {
      // Redirection gives the window its own off-screen storage, which naming a pixmap requires;
      // automatic mode keeps the server painting it to the screen. A window that is not viewable
      // has no such storage, and the naming fails with BadMatch.
      xcb_composite_redirect_window(connection_, window, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
      const xcb_pixmap_t pixmap = xcb_generate_id(connection_);
      auto* error = xcb_request_check(connection_, xcb_composite_name_window_pixmap_checked(connection_, window, pixmap));
      if (error != nullptr) {
        const std::string text = x_error_text(error);
        std::free(error);
        return std::unexpected("window picture unavailable: " + text);
      }
      auto window_geometry = own(xcb_get_geometry_reply(connection_, xcb_get_geometry(connection_, window), nullptr));
      if (!window_geometry) {
        xcb_free_pixmap(connection_, pixmap);
        return std::unexpected(std::string("window picture unavailable: the window is gone"));
      }
      // The pixmap includes the window's border while the geometry does not. For an 800 × 600
      // window with border 2 the pixmap is 804 × 604 and the picture starts at (2, 2).
      const auto border = static_cast<std::int16_t>(window_geometry->border_width);
      return Area{pixmap, border, border, window_geometry->width, window_geometry->height, pixmap};
    }
    // Without Composite the pixels come from the window on the screen, where parts covered by
    // other windows may hold something else.
    xcb_generic_error_t* error = nullptr;
    auto geometry = own(xcb_get_geometry_reply(connection_, xcb_get_geometry(connection_, window), &error));
    if (!geometry) {
      const std::string text = x_error_text(error);
      std::free(error);
      return std::unexpected("window picture unavailable: " + text);
    }
    return Area{window, 0, 0, geometry->width, geometry->height, 0};
  }

  void free_named(const Area& area) {
    if (area.named_pixmap != 0) xcb_free_pixmap(connection_, area.named_pixmap);
  }

  std::expected<Image, std::string> get_image(const Area& area) {
    if (area.width == 0 || area.height == 0) return std::unexpected(std::string("empty picture"));
    xcb_generic_error_t* error = nullptr;
    auto reply = own(xcb_get_image_reply(
        connection_,
        xcb_get_image(connection_, XCB_IMAGE_FORMAT_Z_PIXMAP, area.drawable, area.x, area.y, area.width, area.height,
                      ~0U),
        &error));
    if (!reply) {
      const std::string text = x_error_text(error);
      std::free(error);
      return std::unexpected("screenshot failed: " + text);
    }
    if (!four_bytes_per_pixel(reply->depth)) return std::unexpected(std::string("unsupported pixel format"));
    // Four-byte pixels fill whole 32-bit units, so rows have no padding: 1920 × 1080 gives a
    // stride of 7680 and 8294400 bytes. The reply must hold at least that much before it is
    // copied.
    const std::size_t stride = static_cast<std::size_t>(area.width) * 4;
    const auto length = static_cast<std::size_t>(xcb_get_image_data_length(reply.get()));
    if (length < stride * area.height) return std::unexpected(std::string("short picture"));
    Image image;
    image.width = area.width;
    image.height = area.height;
    image.stride = static_cast<std::uint32_t>(stride);
    const std::uint8_t* data = xcb_get_image_data(reply.get());
    image.pixels.assign(data, data + stride * area.height);
    return image;
  }

  // Returns a view into the segment, not a copy: the next call with the same segment overwrites or
  // unmaps those pixels. The reply carries no pixels, only facts such as the depth, and by the
  // time it arrives the server has finished writing.
  std::expected<PixelView, std::string> shm_get_image(const Area& area, ShmSegment& segment) {
    if (area.width == 0 || area.height == 0) return std::unexpected(std::string("empty picture"));
    const std::size_t stride = static_cast<std::size_t>(area.width) * 4;
    if (auto ready = segment.ensure(stride * area.height); !ready) return std::unexpected(ready.error());
    xcb_generic_error_t* error = nullptr;
    auto reply = own(xcb_shm_get_image_reply(
        connection_,
        xcb_shm_get_image(connection_, area.drawable, area.x, area.y, area.width, area.height, ~0U,
                          XCB_IMAGE_FORMAT_Z_PIXMAP, segment.id(), 0),
        &error));
    if (!reply) {
      const std::string text = x_error_text(error);
      std::free(error);
      return std::unexpected("screenshot failed: " + text);
    }
    if (!four_bytes_per_pixel(reply->depth)) return std::unexpected(std::string("unsupported pixel format"));
    return PixelView{segment.data(), area.width, area.height, static_cast<std::uint32_t>(stride), PixelOrder::bgra};
  }

  xcb_connection_t* connection() { return connection_; }

 private:
  // Depth counts the meaningful bits, not the storage: depth 24 is commonly stored in 32 bits but
  // may be packed in 24, and only the server's format list tells. A depth missing from the list is
  // refused.
  bool four_bytes_per_pixel(std::uint8_t depth) const {
    const xcb_setup_t* setup = xcb_get_setup(connection_);
    for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem > 0; xcb_format_next(&it)) {
      if (it.data->depth == depth) return it.data->bits_per_pixel == 32;
    }
    return false;
  }

  // Sends all seven requests before reading an answer, so the wait is about one round trip.
  // `names` and `slots` are paired by index and must keep the same order; an atom that could not
  // be read becomes XCB_ATOM_NONE.
  void intern_atoms() {
    const char* names[] = {"_NET_CLIENT_LIST", "_NET_WM_NAME", "UTF8_STRING", "_NET_WM_PID",
                           "_NET_WM_STATE",    "_NET_WM_STATE_HIDDEN", "WM_STATE"};
    xcb_intern_atom_cookie_t cookies[std::size(names)];
    for (std::size_t i = 0; i < std::size(names); ++i) {
      cookies[i] = xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(std::strlen(names[i])), names[i]);
    }
    xcb_atom_t* slots[] = {&net_client_list_, &net_wm_name_, &utf8_string_, &net_wm_pid_,
                           &net_wm_state_,    &net_wm_state_hidden_, &wm_state_};
    for (std::size_t i = 0; i < std::size(names); ++i) {
      auto reply = own(xcb_intern_atom_reply(connection_, cookies[i], nullptr));
      *slots[i] = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    }
  }

  void probe_extensions() {
    auto randr = own(xcb_randr_query_version_reply(connection_, xcb_randr_query_version(connection_, 1, 5), nullptr));
    // Monitor lists need RandR 1.5, naming window pixmaps Composite 0.2 and attaching memory by
    // descriptor MIT-SHM 1.2. The major number decides first: RandR 2.0 would pass although its
    // minor number is below 5.
    randr_ = randr && (randr->major_version > 1 || (randr->major_version == 1 && randr->minor_version >= 5));
    const auto* composite_ext = xcb_get_extension_data(connection_, &xcb_composite_id);
    if (composite_ext != nullptr && composite_ext->present) {
      auto version = own(xcb_composite_query_version_reply(connection_, xcb_composite_query_version(connection_, 0, 2),
                                                           nullptr));
      composite_ = version && (version->major_version > 0 || version->minor_version >= 2);
    }
    const auto* shm_ext = xcb_get_extension_data(connection_, &xcb_shm_id);
    if (shm_ext != nullptr && shm_ext->present) {
      auto version = own(xcb_shm_query_version_reply(connection_, xcb_shm_query_version(connection_), nullptr));
      shm_fd_ = version && (version->major_version > 1 || (version->major_version == 1 && version->minor_version >= 2));
    }
  }

  std::expected<std::vector<xcb_window_t>, std::string> top_level_windows() {
    // The requested length counts 32-bit units, so up to 65536 windows are read, while the value
    // length comes back in bytes, hence the division by 4.
    auto list = own(xcb_get_property_reply(
        connection_, xcb_get_property(connection_, 0, screen_->root, net_client_list_, XCB_ATOM_WINDOW, 0, 65536),
        nullptr));
    // An existing list is used even when it is empty; an absent property answers with type none
    // and leads to the fallback.
    if (list && list->type == XCB_ATOM_WINDOW && list->format == 32) {
      const auto* ids = static_cast<const xcb_window_t*>(xcb_get_property_value(list.get()));
      const int count = xcb_get_property_value_length(list.get()) / 4;
      return std::vector<xcb_window_t>(ids, ids + count);
    }
    // No window manager keeps a client list: the root's mapped, ordinary children.
    auto tree = own(xcb_query_tree_reply(connection_, xcb_query_tree(connection_, screen_->root), nullptr));
    if (!tree) return std::unexpected(std::string("the window tree could not be read"));
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    const int count = xcb_query_tree_children_length(tree.get());
    std::vector<xcb_get_window_attributes_cookie_t> cookies;
    cookies.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) cookies.push_back(xcb_get_window_attributes(connection_, children[i]));
    std::vector<xcb_window_t> out;
    for (int i = 0; i < count; ++i) {
      auto attributes = own(xcb_get_window_attributes_reply(connection_, cookies[static_cast<std::size_t>(i)], nullptr));
      // Override-redirect windows are things like menus and tooltips, and input-only windows have
      // no pixels. A window destroyed in between gives no reply and is skipped.
      if (attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE && !attributes->override_redirect &&
          attributes->_class == XCB_WINDOW_CLASS_INPUT_OUTPUT) {
        out.push_back(children[i]);
      }
    }
    return out;
  }

  std::string text_property(const Reply<xcb_get_property_reply_t>& reply) {
    // An absent property answers with format 0 and gives empty text, which describe uses to fall
    // back from _NET_WM_NAME to WM_NAME.
    if (!reply || reply->format != 8) return {};
    const auto* data = static_cast<const char*>(xcb_get_property_value(reply.get()));
    std::string_view text(data, static_cast<std::size_t>(xcb_get_property_value_length(reply.get())));
    while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
    if (reply->type == XCB_ATOM_STRING) return latin1_to_utf8(text);
    return std::string(text);
  }

  // Sends eight requests for each window before reading the first reply, so the wait does not grow
  // by a round trip per question. A window that vanished meanwhile gets no replies and keeps its
  // id with an empty title, which list_sources then leaves out.
  std::vector<WindowInfo> describe(const std::vector<xcb_window_t>& ids) {
    // The values below are filled in by position and six of them have the same type, so swapping
    // two would compile and mix up the answers.
    struct Cookies {
      xcb_get_property_cookie_t net_name, name, wm_class, pid, net_state, wm_state;
      xcb_get_geometry_cookie_t geometry;
      xcb_translate_coordinates_cookie_t position;
    };
    std::vector<Cookies> cookies;
    cookies.reserve(ids.size());
    for (xcb_window_t id : ids) {
      cookies.push_back({
          xcb_get_property(connection_, 0, id, net_wm_name_, utf8_string_, 0, 4096),
          xcb_get_property(connection_, 0, id, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0, 4096),
          xcb_get_property(connection_, 0, id, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 4096),
          xcb_get_property(connection_, 0, id, net_wm_pid_, XCB_ATOM_CARDINAL, 0, 1),
          xcb_get_property(connection_, 0, id, net_wm_state_, XCB_ATOM_ATOM, 0, 64),
          xcb_get_property(connection_, 0, id, wm_state_, wm_state_, 0, 2),
          xcb_get_geometry(connection_, id),
          xcb_translate_coordinates(connection_, id, screen_->root, 0, 0),
      });
    }
    std::vector<WindowInfo> out;
    out.reserve(ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
      const Cookies& c = cookies[i];
      WindowInfo info;
      info.id = ids[i];
      auto net_name = own(xcb_get_property_reply(connection_, c.net_name, nullptr));
      // Collected even when the first title is enough, because xcb keeps an unread reply until the
      // connection closes.
      auto name = own(xcb_get_property_reply(connection_, c.name, nullptr));
      info.title = text_property(net_name);
      if (info.title.empty()) info.title = text_property(name);
      if (auto wm_class = own(xcb_get_property_reply(connection_, c.wm_class, nullptr));
          wm_class && wm_class->format == 8) {
        const auto* data = static_cast<const char*>(xcb_get_property_value(wm_class.get()));
        std::string_view both(data, static_cast<std::size_t>(xcb_get_property_value_length(wm_class.get())));
        // WM_CLASS holds two strings that each end in a zero byte, instance then class: "term" and
        // "Terminal" give "Terminal". Without the first zero byte app_name stays as it was.
        const auto end_of_instance = both.find('\0');
        if (end_of_instance != std::string_view::npos) {
          std::string_view klass = both.substr(end_of_instance + 1);
          klass = klass.substr(0, klass.find('\0'));
          info.app_name = latin1_to_utf8(klass);
        }
      }
      if (auto pid = own(xcb_get_property_reply(connection_, c.pid, nullptr));
          pid && pid->format == 32 && xcb_get_property_value_length(pid.get()) >= 4) {
        info.pid = *static_cast<const std::uint32_t*>(xcb_get_property_value(pid.get()));
      }
      if (auto state = own(xcb_get_property_reply(connection_, c.net_state, nullptr));
          state && state->format == 32) {
        const auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(state.get()));
        const int count = xcb_get_property_value_length(state.get()) / 4;
        for (int k = 0; k < count; ++k) info.minimized = info.minimized || atoms[k] == net_wm_state_hidden_;
      }
      // The second sign of a minimized window: ICCCM's WM_STATE begins with the state, where 3 is
      // IconicState. Either sign is enough.
      if (auto state = own(xcb_get_property_reply(connection_, c.wm_state, nullptr));
          state && state->format == 32 && xcb_get_property_value_length(state.get()) >= 4) {
        constexpr std::uint32_t iconic = 3;
        info.minimized = info.minimized || *static_cast<const std::uint32_t*>(xcb_get_property_value(state.get())) == iconic;
      }
      if (auto geometry = own(xcb_get_geometry_reply(connection_, c.geometry, nullptr))) {
        info.width = geometry->width;
        info.height = geometry->height;
      }
      // Geometry x and y count from the parent, often a window manager's frame, so the window's
      // own (0, 0) is translated to root coordinates instead.
      if (auto position = own(xcb_translate_coordinates_reply(connection_, c.position, nullptr))) {
        info.x = position->dst_x;
        info.y = position->dst_y;
      }
      out.push_back(std::move(info));
    }
    return out;
  }

  xcb_connection_t* connection_;
  xcb_screen_t* screen_;
  xcb_atom_t net_client_list_ = 0, net_wm_name_ = 0, utf8_string_ = 0, net_wm_pid_ = 0, net_wm_state_ = 0,
             net_wm_state_hidden_ = 0, wm_state_ = 0;
  bool randr_ = false;
  bool composite_ = false;
  bool shm_fd_ = false;
};

class SharedMemoryGrabber final : public Grabber {
 public:
  SharedMemoryGrabber(XcbDisplay& display, SourceRef source)
      : display_(display), source_(source), segment_(display.connection()) {}

  std::expected<PixelView, std::string> grab() override {
    if (!monitor_area_) {
      auto area = display_.area_of(source_);
      if (!area) return std::unexpected(area.error());
      auto view = display_.shm_get_image(*area, segment_);
      display_.free_named(*area);
      // A window is looked up at each grab because resizing gives it new storage while a named
      // pixmap keeps the old one. A monitor's rectangle is kept after its first successful picture
      // and then stays fixed for this grabber; it names no pixmap, so later grabs have nothing to
      // free.
      if (source_.kind == SourceKind::monitor && view) monitor_area_ = *area;
      return view;
    }
    return display_.shm_get_image(*monitor_area_, segment_);
  }

 private:
  XcbDisplay& display_;
  SourceRef source_;
  ShmSegment segment_;
  std::optional<Area> monitor_area_;  // a monitor's rectangle, looked up once
};

// Keeps the last picture itself, because the returned view would otherwise point at a dead local
// Image. The next successful grab replaces it.
class PlainGrabber final : public Grabber {
 public:
  PlainGrabber(XcbDisplay& display, SourceRef source) : display_(display), source_(source) {}

  std::expected<PixelView, std::string> grab() override {
    auto shot = display_.screenshot(source_);
    if (!shot) return std::unexpected(shot.error());
    last_ = std::move(*shot);
    return view_of(last_);
  }

 private:
  XcbDisplay& display_;
  SourceRef source_;
  Image last_;
};

// Defined after the grabbers because it needs their complete types. Missing MIT-SHM support is an
// error, not a silent switch to the plain method.
std::expected<std::unique_ptr<Grabber>, std::string> XcbDisplay::grabber(SourceRef source, GrabMethod method) {
  if (method == GrabMethod::shared_memory) {
    if (!shm_fd_) return std::unexpected(std::string("the X server has no MIT-SHM 1.2"));
    return std::make_unique<SharedMemoryGrabber>(*this, source);
  }
  return std::make_unique<PlainGrabber>(*this, source);
}

}  // namespace

std::expected<std::unique_ptr<X11Display>, std::string> X11Display::open() {
  int screen_number = 0;
  xcb_connection_t* connection = xcb_connect(nullptr, &screen_number);
  // xcb_connect does not return null; a failed connection is still an object that has to be tested
  // and released with xcb_disconnect.
  if (xcb_connection_has_error(connection) != 0) {
    xcb_disconnect(connection);
    return std::unexpected(std::string("cannot connect to the X server"));
  }
  auto it = xcb_setup_roots_iterator(xcb_get_setup(connection));
  // The number comes from the display name: ":0.1" asks for screen 1, so the iterator steps once.
  for (int i = 0; i < screen_number && it.rem > 0; ++i) xcb_screen_next(&it);
  if (it.rem == 0) {
    xcb_disconnect(connection);
    return std::unexpected(std::string("the X server has no such screen"));
  }
  return std::make_unique<XcbDisplay>(connection, it.data);
}

}  // namespace tovik_app
