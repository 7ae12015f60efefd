#pragma once

// The last toast and voice-overlay payloads, kept for a secondary page that has just loaded and
// missed the event that carried them (ToastState and OverlayState).
//
//   ToastState toasts;                       // clock seam: ToastState toasts(fake_clock);
//   toasts.store(payload);
//   auto p = toasts.take();                  // the payload when stored less than 7 s ago, else null
//
// Each state is one mutex held only while storing or taking, never across a window operation.

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>

#include <boost/json/value.hpp>

namespace tovik_app {

using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;

class ToastState {
 public:
  static constexpr std::chrono::seconds max_age{7};

  explicit ToastState(SteadyNow now = [] { return std::chrono::steady_clock::now(); }) : now_(std::move(now)) {}

  void store(boost::json::value payload);
  // Empties the state whatever the answer; the payload only when fewer than 7 whole seconds passed.
  boost::json::value take();

 private:
  SteadyNow now_;
  std::mutex mutex_;
  std::optional<std::pair<boost::json::value, std::chrono::steady_clock::time_point>> pending_;
};

class OverlayState {
 public:
  void store(boost::json::value payload);
  void clear();
  // The payload (or null) and an empty state; there is no age limit.
  boost::json::value take();

 private:
  std::mutex mutex_;
  std::optional<boost::json::value> pending_;
};

}  // namespace tovik_app
