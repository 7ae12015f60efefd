/*
 * Keeps what a share emits and pushes in lists that a test can read while other threads still
 * write. Writers append under a mutex and then wake the waiters; readers get copies. The waits
 * look at the whole list, so an entry recorded before the call satisfies them too.
 */
#include "desktop/tests/support/recorders.hpp"

namespace tovik_app::test {

EventSink EventLog::sink() {
  // The callback holds a bare pointer to this log, so the log must outlive whatever keeps the
  // sink.
  return [this](std::string_view name, const boost::json::value& payload) {
    {
      std::lock_guard lock(mutex_);
      events_.push_back({std::string(name), payload});
    }
    changed_.notify_all();
  };
}

std::vector<Event> EventLog::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<std::string> EventLog::names(bool all) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& event : events_) {
    if (!all && (event.name == "streaming-preview" || event.name == "streaming-stats")) continue;
    out.push_back(event.name);
  }
  return out;
}

bool EventLog::wait_for(std::string_view name, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    for (const auto& event : events_) {
      if (event.name == name) return true;
    }
    return false;
  });
}

std::size_t EventLog::count(std::string_view name) const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& event : events_) n += event.name == name ? 1 : 0;
  return n;
}

boost::json::value EventLog::first(std::string_view name) const {
  std::lock_guard lock(mutex_);
  for (const auto& event : events_) {
    if (event.name == name) return event.payload;
  }
  // Becomes a JSON null. An event whose payload is null looks the same, so use count() to tell
  // them apart.
  return nullptr;
}

void RecordingSink::push(FrameRef frame) {
  double sum = 0;
  // The luma plane is read as width times height bytes in a row. A 2 by 2 frame with 16, 16, 235
  // and 235 sums to 502 and gives a mean of 125.5.
  const std::size_t luma = static_cast<std::size_t>(frame->width) * frame->height;
  for (std::size_t i = 0; i < luma; ++i) sum += frame->y()[i];
  {
    std::lock_guard lock(mutex_);
    // An empty frame gets a mean of 0 instead of a division by zero.
    frames_.push_back({frame->width, frame->height, frame->timestamp_us, luma ? sum / luma : 0});
  }
  changed_.notify_all();
}

std::vector<PushedFrame> RecordingSink::frames() const {
  std::lock_guard lock(mutex_);
  return frames_;
}

bool RecordingSink::wait_for_frames(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return frames_.size() >= count; });
}

}  // namespace tovik_app::test
