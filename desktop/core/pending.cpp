/*
 * Keeps the latest toast and overlay payloads until one reader takes them. A store replaces what
 * is held, and a take leaves nothing behind.
 */
#include "desktop/core/pending.hpp"

namespace tovik_app {

void ToastState::store(boost::json::value payload) {
  // Read before locking, so the clock function does not run under the mutex.
  const auto stored_at = now_();
  std::lock_guard lock(mutex_);
  pending_.emplace(std::move(payload), stored_at);
}

boost::json::value ToastState::take() {
  std::optional<std::pair<boost::json::value, std::chrono::steady_clock::time_point>> taken;
  {
    std::lock_guard lock(mutex_);
    taken.swap(pending_);
  }
  if (!taken) return nullptr;
  // Truncated to whole seconds: 6.9 s counts as 6 and passes, 7.0 s gives null.
  const auto whole_seconds = std::chrono::duration_cast<std::chrono::seconds>(now_() - taken->second);
  if (whole_seconds >= max_age) return nullptr;
  return std::move(taken->first);
}

void OverlayState::store(boost::json::value payload) {
  std::lock_guard lock(mutex_);
  pending_ = std::move(payload);
}

void OverlayState::clear() {
  std::lock_guard lock(mutex_);
  pending_.reset();
}

boost::json::value OverlayState::take() {
  std::lock_guard lock(mutex_);
  std::optional<boost::json::value> taken;
  // The swap empties pending_; a plain move would leave it still holding a value.
  taken.swap(pending_);
  return taken ? std::move(*taken) : boost::json::value(nullptr);
}

}  // namespace tovik_app
