#pragma once

// Recorders for the streaming suites: the events a share sends and the frames it pushes.
//
//   EventLog events;
//   context.emit = events.sink();
//   ASSERT_TRUE(events.wait_for("streaming-ended"));
//   EXPECT_EQ(events.names(), (std::vector<std::string>{"streaming-error", "streaming-ended"}));

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "desktop/capture/capture.hpp"

namespace tovik_app::test {

struct Event {
  std::string name;
  boost::json::value payload;
};

class EventLog {
 public:
  EventSink sink();
  std::vector<Event> events() const;
  // Names in order, without "streaming-preview" and "streaming-stats" unless asked for.
  std::vector<std::string> names(bool all = false) const;
  bool wait_for(std::string_view name, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  std::size_t count(std::string_view name) const;
  // The payload of the first event of that name (null when none).
  boost::json::value first(std::string_view name) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Event> events_;
};

struct PushedFrame {
  std::uint32_t width, height;
  std::int64_t timestamp_us;
  double mean_y;
};

// A video source that records what it was given and lets go of the frame at once.
class RecordingSink final : public VideoSink {
 public:
  void push(FrameRef frame) override;
  std::vector<PushedFrame> frames() const;
  bool wait_for_frames(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<PushedFrame> frames_;
};

}  // namespace tovik_app::test
