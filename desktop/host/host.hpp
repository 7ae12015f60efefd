#pragma once

// The host's shared state, handed to every native command with the label of the calling window.
//
//   CommandResult take_pending_toast(const Args&, Call& call) {
//     return call.host.toasts.take();
//   }
//
// The managed states are ToastState and OverlayState (each one mutex), the atomic game-activity
// flag and the screen share (StreamingSession around its StreamingState); the window registry is used from any thread and
// carries its operations over to the main thread itself.

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "desktop/core/data_folder.hpp"
#include "desktop/core/keychain.hpp"
#include "desktop/core/pending.hpp"
#include "desktop/core/task_pool.hpp"
#include "desktop/core/updater.hpp"
#include "desktop/host/streaming_state.hpp"

namespace tovik_app {

class Windows;

struct Host {
  DataFolder folder;
  // The content security policy of every page of the asset table, by path (built at start).
  std::unordered_map<std::string_view, std::string> page_policies;
  std::unique_ptr<StreamingSession> streaming;
  ToastState toasts;
  OverlayState overlay;
  std::atomic<bool> game_activity_enabled{false};
  std::unique_ptr<SecretStore> secrets;
  Updater updater{builtin_updater_config()};
  std::vector<std::string> start_links;  // deep links of the first launch (main thread)
  Windows* windows = nullptr;
  std::function<void()> restart;  // ends the event loop and starts the executable again
  TaskPool pool{4};
};

struct Call {
  Host& host;
  std::string caller;  // "main", "toast" or "voice-overlay"
};

}  // namespace tovik_app
