#include "server/ws/send_queue.hpp"

#include <algorithm>
#include <utility>

namespace tovik::ws {

namespace {

constexpr std::size_t first_ring_size = 4;
// A drained queue keeps a small ring and gives back the room a burst took.
constexpr std::size_t idle_ring_size = 16;

}  // namespace

SendOutcome FrameQueue::push(OutboundFrame frame) {
  std::lock_guard lock(mutex_);
  if (closed_) return SendOutcome::closed;
  if (count_ == capacity) return SendOutcome::full;
  if (count_ == ring_.size()) {
    std::vector<OutboundFrame> grown(std::clamp(ring_.size() * 2, first_ring_size, capacity));
    for (std::size_t i = 0; i < count_; ++i) grown[i] = std::move(ring_[(head_ + i) % ring_.size()]);
    ring_ = std::move(grown);
    head_ = 0;
  }
  ring_[(head_ + count_) % ring_.size()] = std::move(frame);
  ++count_;
  wake_locked();
  return SendOutcome::queued;
}

FrameQueue::Pop FrameQueue::pop(OutboundFrame& out, QueueWaker* waker) {
  std::lock_guard lock(mutex_);
  if (count_ > 0) {
    out = std::move(ring_[head_]);
    head_ = (head_ + 1) % ring_.size();
    --count_;
    if (count_ == 0 && ring_.size() > idle_ring_size) {
      ring_.clear();
      ring_.shrink_to_fit();
      head_ = 0;
    }
    return Pop::frame;
  }
  if (senders_gone_ || ended_) return Pop::ended;
  waker_ = waker;
  return Pop::empty;
}

void FrameQueue::disarm() {
  std::lock_guard lock(mutex_);
  waker_ = nullptr;
}

void FrameQueue::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  waker_ = nullptr;
  ring_.clear();
  ring_.shrink_to_fit();
  head_ = count_ = 0;
}

void FrameQueue::end_of_senders() {
  std::lock_guard lock(mutex_);
  senders_gone_ = true;
  wake_locked();
}

void FrameQueue::end_connection() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  ended_ = true;
  ring_.clear();
  ring_.shrink_to_fit();
  head_ = count_ = 0;
  wake_locked();
}

std::size_t FrameQueue::size() const {
  std::lock_guard lock(mutex_);
  return count_;
}

void FrameQueue::wake_locked() {
  if (waker_ == nullptr) return;
  auto* waker = std::exchange(waker_, nullptr);
  waker->wake();
}

}  // namespace tovik::ws
