/*
 * Plays the media server's side of a session in memory: calls are recorded under a mutex and
 * answered from the script that the connector owns. The connector hands that script to its rooms
 * by reference, so statistics popped by one room are gone for the next, and the connector has to
 * outlive its rooms. One condition variable per room serves the event reader, held data publishes
 * and the timed waits of tests, so a change that one of them looks for is followed by notify_all.
 */
#include "desktop/streaming/fake_room.hpp"

#include <algorithm>

namespace tovik_app {
namespace {

// The last entry stays in the queue: with a and b scripted, the reads give a, b, b, b. An empty
// queue gives the fallback each time.
template <class T>
T pop_or_repeat(std::deque<T>& queue, T fallback) {
  if (queue.empty()) return fallback;
  T front = queue.front();
  if (queue.size() > 1) queue.pop_front();
  return front;
}

}  // namespace

void FakeTrack::push(FrameRef frame) {
  {
    // The search for a reused frame runs before this frame joins the held ones, or it would find
    // itself. With a hold of 2, pushing A, B, C leaves B and C held, so pushing B again sets the
    // flag, which then stays set.
    std::lock_guard lock(mutex_);
    for (const auto& held : held_) reused_held_ = reused_held_ || held.get() == frame.get();
    // Recorded before the move below empties `frame`. The address identifies the frame and does
    // not keep it alive.
    pushed_.push_back({{frame->width, frame->height}, frame->timestamp_us, frame.get()});
    if (hold_ > 0) {
      held_.push_back(std::move(frame));
      if (held_.size() > hold_) held_.pop_front();
    }
  }
  changed_.notify_all();
}

std::vector<FakeTrack::Pushed> FakeTrack::pushed() const {
  std::lock_guard lock(mutex_);
  return pushed_;
}

// Counts frames since the track was created, so it returns at once when enough have already
// arrived; false means the timeout passed first.
bool FakeTrack::wait_for_frames(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return pushed_.size() >= count; });
}

bool FakeTrack::reused_held_frame() const {
  std::lock_guard lock(mutex_);
  return reused_held_;
}

std::shared_ptr<LocalVideoTrack> FakeRoom::create_video_track(std::string name, Size size, TrackHints hints) {
  std::lock_guard lock(mutex_);
  track_ = std::make_shared<FakeTrack>(std::move(name), size, hints, script_.hold_frames);
  return track_;
}

std::expected<Publication, std::string> FakeRoom::publish(const std::shared_ptr<LocalVideoTrack>&,
                                                          const PublishOptions& options) {
  std::lock_guard lock(mutex_);
  // Kept before the scripted error is answered, so a test can inspect the options of a refused
  // publish too.
  published_ = options;
  if (script_.publish_error) return std::unexpected(*script_.publish_error);
  return Publication{script_.sid, script_.mime_type};
}

bool FakeRoom::set_max_bitrate(std::uint64_t bits_per_second) {
  std::lock_guard lock(mutex_);
  bitrates_.push_back(bits_per_second);
  return script_.set_bitrate_result;
}

std::expected<StatsReport, std::string> FakeRoom::track_stats() {
  std::lock_guard lock(mutex_);
  return pop_or_repeat(script_.track_stats, std::expected<StatsReport, std::string>(StatsReport{}));
}

std::expected<StatsReport, std::string> FakeRoom::publisher_stats() {
  std::lock_guard lock(mutex_);
  return pop_or_repeat(script_.publisher_stats, std::expected<StatsReport, std::string>(StatsReport{}));
}

std::expected<void, std::string> FakeRoom::publish_data(std::string_view payload, std::string_view topic,
                                                        bool reliable) {
  std::unique_lock lock(mutex_);
  // Counted and announced before the wait, so wait_for_data_publishes sees a call that is still
  // held. The message itself is recorded only once hold_data(false) lets the call go on.
  ++data_publishes_;
  changed_.notify_all();
  changed_.wait(lock, [&] { return !hold_data_; });
  data_.push_back({std::string(payload), std::string(topic), reliable});
  changed_.notify_all();
  return {};
}

std::optional<RoomEvent> FakeRoom::next_event() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return !events_.empty() || closed_; });
  // Queued events win over the closed state: after close() the reader still gets the disconnected
  // event, and nullopt on the call after it.
  if (events_.empty()) return std::nullopt;
  RoomEvent event = events_.front();
  events_.pop_front();
  return event;
}

void FakeRoom::close() {
  {
    std::lock_guard lock(mutex_);
    // A second close adds no second disconnected event.
    if (closed_) return;
    closed_ = true;
    events_.push_back({RoomEvent::Kind::disconnected, "ClientInitiated"});
  }
  changed_.notify_all();
}

void FakeRoom::emit_event(RoomEvent event) {
  {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }
  changed_.notify_all();
}

std::shared_ptr<FakeTrack> FakeRoom::track() const {
  std::lock_guard lock(mutex_);
  return track_;
}

std::optional<PublishOptions> FakeRoom::published() const {
  std::lock_guard lock(mutex_);
  return published_;
}

std::vector<std::uint64_t> FakeRoom::bitrates() const {
  std::lock_guard lock(mutex_);
  return bitrates_;
}

std::vector<DataMessage> FakeRoom::data_messages() const {
  std::lock_guard lock(mutex_);
  return data_;
}

bool FakeRoom::wait_for_data(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return data_.size() >= count; });
}

bool FakeRoom::wait_for_data_publishes(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return data_publishes_ >= count; });
}

bool FakeRoom::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

bool FakeRoom::wait_closed(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return closed_; });
}

void FakeRoom::hold_data(bool hold) {
  {
    std::lock_guard lock(mutex_);
    hold_data_ = hold;
  }
  changed_.notify_all();
}

std::expected<std::shared_ptr<MediaRoom>, std::string> FakeConnector::connect(std::string_view url,
                                                                             std::string_view token,
                                                                             const RoomOptions& options) {
  {
    std::lock_guard lock(mutex_);
    connections_.push_back({std::string(url), std::string(token), options});
  }
  // Runs without the lock, so the callback may call connections() or last_room(), which take the
  // same mutex. A scripted connect error leaves last_ at the room of an earlier connect.
  if (during_connect) during_connect();
  if (script.connect_error) return std::unexpected(*script.connect_error);
  auto room = std::make_shared<FakeRoom>(script);
  std::lock_guard lock(mutex_);
  last_ = room;
  return room;
}

std::shared_ptr<FakeRoom> FakeConnector::last_room() const {
  std::lock_guard lock(mutex_);
  return last_;
}

std::vector<FakeConnector::Connection> FakeConnector::connections() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

}  // namespace tovik_app
