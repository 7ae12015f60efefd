// The toast and voice-overlay windows and the two commands that act on the main window.

#include "desktop/core/placement.hpp"
#include "desktop/host/command_table.hpp"
#include "desktop/host/windows.hpp"

namespace tovik_app {
namespace {

using Result = CommandResult;

// Delivers the toast in two ways: the payload is stored for a page that is still loading and asks
// for it with take_pending_toast, and it is sent as an event for a page that already listens.
// Storing comes first, so the payload is waiting before a new window's page can ask.
Result show_toast(const Args& args, Call& call) {
  Host& host = call.host;
  const boost::json::value& payload = args.json("payload");
  host.toasts.store(payload);
  Windows& windows = *host.windows;
  // Does nothing when the window already exists, so a later toast reuses the loaded page but is
  // placed anew for its corner.
  if (auto made = windows.ensure(WindowKind::toast); !made) return std::unexpected(made.error());
  auto monitor = windows.primary_monitor();
  if (!monitor) return std::unexpected(monitor.error());
  const Point position = toast_position(*monitor, parse_corner(args.text("corner")));
  if (auto moved = windows.move_to("toast", position); !moved) return std::unexpected(moved.error());
  // Shown by the toast page itself once it displays the toast.
  windows.emit("toast", "tovik://toast", payload);
  return nullptr;
}

Result take_pending_toast(const Args&, Call& call) { return call.host.toasts.take(); }

Result show_toast_window(const Args&, Call& call) {
  call.host.windows->show("toast");
  return nullptr;
}

Result hide_toast_window(const Args&, Call& call) {
  call.host.windows->hide("toast");
  return nullptr;
}

Result focus_main_window(const Args&, Call& call) {
  call.host.windows->focus("main");
  return nullptr;
}

Result flash_main_window(const Args&, Call& call) {
  call.host.windows->request_attention("main");
  return nullptr;
}

// Stores the payload before anything else, as show_toast does, so a page that is still loading can
// fetch it.
Result show_voice_overlay(const Args& args, Call& call) {
  Host& host = call.host;
  const boost::json::value& payload = args.json("payload");
  host.overlay.store(payload);
  Windows& windows = *host.windows;
  // Mouse pass-through and position are set once, when the window is made. Later calls skip this
  // block and only show the window and send the new payload.
  if (!windows.exists("voice-overlay")) {
    if (auto made = windows.ensure(WindowKind::overlay); !made) return std::unexpected(made.error());
    if (auto through = windows.ignore_mouse("voice-overlay"); !through) return std::unexpected(through.error());
    auto monitor = windows.primary_monitor();
    if (!monitor) return std::unexpected(monitor.error());
    if (auto moved = windows.move_to("voice-overlay", overlay_position(*monitor)); !moved) {
      return std::unexpected(moved.error());
    }
  }
  // Unlike the toast, the overlay is shown by the host and not by its page.
  windows.show("voice-overlay");
  windows.emit("voice-overlay", "tovik://voice-overlay", payload);
  return nullptr;
}

Result hide_voice_overlay(const Args&, Call& call) {
  // Cleared before hiding, so a page that finishes loading late does not pick up an overlay that
  // is no longer wanted.
  call.host.overlay.clear();
  call.host.windows->hide("voice-overlay");
  return nullptr;
}

Result take_pending_voice_overlay(const Args&, Call& call) { return call.host.overlay.take(); }

}  // namespace

// The async handlers may run away from the main thread, because each Windows method they call
// moves its work there.
std::vector<Command> window_commands() {
  return {
      {"show_toast", Mode::async, {{"corner", ArgType::text}, {"payload", ArgType::json}}, show_toast},
      {"take_pending_toast", Mode::sync, {}, take_pending_toast},
      {"show_toast_window", Mode::sync, {}, show_toast_window},
      {"hide_toast_window", Mode::sync, {}, hide_toast_window},
      {"focus_main_window", Mode::sync, {}, focus_main_window},
      {"flash_main_window", Mode::sync, {}, flash_main_window},
      {"show_voice_overlay", Mode::async, {{"payload", ArgType::json}}, show_voice_overlay},
      {"hide_voice_overlay", Mode::async, {}, hide_voice_overlay},
      {"take_pending_voice_overlay", Mode::sync, {}, take_pending_voice_overlay},
  };
}

}  // namespace tovik_app
