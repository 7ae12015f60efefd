/*
 * Encodes text as WebSocket frames, queues them in a ring per connection and wakes the writer that
 * drains it. A take that finds the queue empty arms a waker, and a later push fires it at once or
 * lets it wait, by the frame's urgency. A queue ends by overflow, by end_connection or when its
 * senders are gone; in the last case what is queued still goes out first. Wakers deferred to a
 * thread's outermost batch are grouped by place and handed on when that batch is destroyed.
 */
#include "server/ws/send_queue.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <utility>

namespace tovik::ws {

namespace {

constexpr std::size_t first_ring_size = 4;
// A drained queue keeps a small ring and gives back the room a burst took.
constexpr std::size_t idle_ring_size = 16;
// Frames that may wait wake the writer at once all the same when this many are waiting already,
// long before the queue is full.
constexpr std::size_t wake_at_once_from = FrameQueue::capacity / 4;

thread_local WakeBatch* open_batch = nullptr;

}  // namespace

// A batch opened inside another on the same thread stays inactive: current() keeps returning the
// outer one, and the inner `later` list is not used.
WakeBatch::WakeBatch(WakerList* later) {
  if (open_batch == nullptr) {
    open_batch = this;
    outermost_ = true;
    later_ = later;
  }
}

WakeBatch::~WakeBatch() {
  if (!outermost_) return;
  open_batch = nullptr;
  // The writers of each place, in the order they were woken; the places are few (the I/O threads).
  std::vector<std::pair<const void*, WakerList>> places;
  for (auto& waker : wakers_) {
    const void* place = waker->place();
    auto found = std::find_if(places.begin(), places.end(), [&](const auto& entry) { return entry.first == place; });
    if (found == places.end()) found = places.insert(places.end(), {place, {}});
    found->second.push_back(std::move(waker));
  }
  for (auto& [place, wakers] : places) {
    for (std::size_t first = 0; first < wakers.size(); first += group_size) {
      const auto last = std::min(wakers.size(), first + group_size);
      WakerList group(std::make_move_iterator(wakers.begin() + static_cast<std::ptrdiff_t>(first)),
                      std::make_move_iterator(wakers.begin() + static_cast<std::ptrdiff_t>(last)));
      // The reference is to the waker itself, so it stays valid when the list moves into the
      // callback, which keeps the waker alive.
      auto& runner = *group.front();
      runner.run_nearby([group = std::move(group)] {
        for (const auto& waker : group) waker->wake_now();
      });
    }
  }
}

WakeBatch* WakeBatch::current() { return open_batch; }

void WakeBatch::defer(std::shared_ptr<BatchedWaker> waker) { wakers_.push_back(std::move(waker)); }

void WakeBatch::defer_later(std::shared_ptr<BatchedWaker> waker) {
  (later_ != nullptr ? *later_ : wakers_).push_back(std::move(waker));
}

EncodedFrame::EncodedFrame(std::string_view text, Urgency urgency) : urgency_(urgency) {
  bytes_.reserve(header_room + text.size());
  bytes_.append(header_room, '\0');
  bytes_.append(text);
  write_header();
}

EncodedFrame::EncodedFrame(std::in_place_t, std::string buffer, Urgency urgency)
    : bytes_(std::move(buffer)), urgency_(urgency) {
  // Padding a short buffer keeps the subtraction in write_header from wrapping below zero.
  if (bytes_.size() < header_room) bytes_.insert(0, header_room - bytes_.size(), '\0');
  write_header();
}

// FIN and the text opcode, then the payload length in the shortest form; no mask from a server.
// The header ends where the text starts.
void EncodedFrame::write_header() {
  const std::uint64_t size = bytes_.size() - header_room;
  std::size_t length_bytes = 0;
  std::uint8_t short_length = 0;
  if (size < 126) {
    short_length = static_cast<std::uint8_t>(size);
  } else if (size <= 0xFFFF) {
    short_length = 126;
    length_bytes = 2;
  } else {
    short_length = 127;
    length_bytes = 8;
  }
  // For 300 bytes of text the header takes four bytes, 0x81, 126, 0x01, 0x2C, and starts at
  // header_room - 4; for 5 bytes it is 0x81, 0x05 at header_room - 2.
  wire_start_ = header_room - 2 - length_bytes;
  char* header = bytes_.data() + wire_start_;
  header[0] = static_cast<char>(0x81);
  header[1] = static_cast<char>(short_length);
  for (std::size_t i = 0; i < length_bytes; ++i) {
    header[2 + i] = static_cast<char>((size >> (8 * (length_bytes - 1 - i))) & 0xFF);
  }
}

OutboundFrame encode_text_frame(std::string_view text, Urgency urgency) {
  return std::make_shared<const EncodedFrame>(text, urgency);
}

OutboundFrame encode_text_frame_in_place(std::string buffer, Urgency urgency) {
  return std::make_shared<const EncodedFrame>(std::in_place, std::move(buffer), urgency);
}

SendOutcome FrameQueue::push(OutboundFrame frame) {
  std::lock_guard lock(mutex_);
  if (closed_) return SendOutcome::closed;
  // The limit is capacity while the client is behind and burst_capacity otherwise. Reaching it
  // closes the queue, so one push returns full and later ones closed.
  if (count_ >= (client_behind_ ? capacity : burst_capacity)) {
    overflow_locked();
    return SendOutcome::full;
  }
  if (count_ == ring_.size()) {
    // An empty ring starts at 4 slots and doubles when full. Frames are laid out again from slot
    // 0: with 4 slots and head_ 3, the old slots 3, 0, 1, 2 become 0 to 3.
    std::vector<OutboundFrame> grown(std::clamp(ring_.size() * 2, first_ring_size, burst_capacity));
    for (std::size_t i = 0; i < count_; ++i) grown[i] = std::move(ring_[(head_ + i) % ring_.size()]);
    ring_ = std::move(grown);
    head_ = 0;
  }
  // Read before the frame is moved into the ring, and with the count that excludes it.
  const bool may_wait = frame->may_wait() && count_ < wake_at_once_from;
  ring_[(head_ + count_) % ring_.size()] = std::move(frame);
  ++count_;
  if (!may_wait) {
    wake_locked();
  } else if (waker_ != nullptr && !told_later_) {
    // The waker is told once per arming but stays armed, so an urgent frame can still wake it at
    // once.
    told_later_ = true;
    waker_->wake_later();
  }
  return SendOutcome::queued;
}

FrameQueue::Pop FrameQueue::pop(OutboundFrame& out, QueueWaker* waker) {
  std::vector<OutboundFrame> one;
  std::lock_guard lock(mutex_);
  const auto taken = take_locked(one, 1, waker);
  if (taken == Pop::frame) out = std::move(one.front());
  return taken;
}

FrameQueue::Pop FrameQueue::pop_batch(std::vector<OutboundFrame>& out, std::size_t most, QueueWaker* waker) {
  std::lock_guard lock(mutex_);
  return take_locked(out, most, waker);
}

FrameQueue::Pop FrameQueue::take_locked(std::vector<OutboundFrame>& out, std::size_t most, QueueWaker* waker) {
  if (count_ > 0) {
    const std::size_t taking = std::min(count_, most);
    for (std::size_t i = 0; i < taking; ++i) {
      out.push_back(std::move(ring_[head_]));
      head_ = (head_ + 1) % ring_.size();
    }
    count_ -= taking;
    // A drained ring of 32 slots is released whole and the next push starts again at 4; one of 16
    // is kept.
    if (count_ == 0 && ring_.size() > idle_ring_size) drop_queued_locked();
    return Pop::frame;
  }
  // Tested after the count, so frames queued before the last sender left are still delivered.
  if (senders_gone_ || ended_) return Pop::ended;
  // Arming under the lock that saw the queue empty leaves no gap in which a push could go
  // unnoticed.
  waker_ = waker;
  told_later_ = false;
  return Pop::empty;
}

void FrameQueue::disarm() {
  std::lock_guard lock(mutex_);
  waker_ = nullptr;
  told_later_ = false;
}

void FrameQueue::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  waker_ = nullptr;
  told_later_ = false;
  drop_queued_locked();
}

void FrameQueue::end_of_senders() {
  std::lock_guard lock(mutex_);
  senders_gone_ = true;
  wake_locked();
}

void FrameQueue::end_connection() {
  std::lock_guard lock(mutex_);
  end_locked();
}

bool FrameQueue::client_behind(bool behind) {
  std::lock_guard lock(mutex_);
  client_behind_ = behind;
  // A queue already longer than capacity overflows as soon as the client falls behind. A closed
  // queue gives false, so one overflow is not reported twice.
  if (!behind || closed_ || count_ < capacity) return false;
  overflow_locked();
  return true;
}

void FrameQueue::overflow_locked() {
  overflowed_ = true;
  end_locked();
}

// What is queued goes; the receiver sees the end when it next takes frames.
void FrameQueue::end_locked() {
  // closed_ turns away further pushes, while ended_ makes the next take return Pop::ended.
  closed_ = true;
  ended_ = true;
  drop_queued_locked();
  wake_locked();
}

void FrameQueue::drop_queued_locked() {
  ring_.clear();
  ring_.shrink_to_fit();
  // With the ring at size 0 and the count at 0, the next push takes the growing branch before it
  // computes any slot.
  head_ = count_ = 0;
}

bool FrameQueue::overflowed() const {
  std::lock_guard lock(mutex_);
  return overflowed_;
}

std::size_t FrameQueue::size() const {
  std::lock_guard lock(mutex_);
  return count_;
}

void FrameQueue::wake_locked() {
  if (waker_ == nullptr) return;
  // Each arming gives at most one wake; the writer is armed again when a take finds the queue
  // empty.
  auto* waker = std::exchange(waker_, nullptr);
  told_later_ = false;
  waker->wake();
}

}  // namespace tovik::ws
