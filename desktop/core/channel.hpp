#pragma once

// A queue between threads with a sending and a receiving end, closed when the last sender is
// gone: the cursor queue (unbounded) and the preview slot (room for one) of a screen share.
//
//   auto [tx, rx] = make_channel<std::string>();          // unbounded
//   auto [slot, frames] = make_channel<Frame>(1);          // one slot
//   tx.send("...");                                         // never waits; false when closed
//   if (!slot.try_send(frame)) { /* full or closed: dropped */ }
//   while (auto item = rx.recv()) { ... }                   // nullopt once every sender is gone
//   auto more = rx.try_recv();                              // nullopt when nothing is queued
//
// Senders are copyable (each copy keeps the channel open); the receiver is move-only. Dropping
// the receiver closes the channel for the senders.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tovik_app {

namespace channel_detail {

template <class T>
struct Shared {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<T> items;
  std::size_t capacity = 0;  // 0: unbounded
  std::size_t senders = 0;
  bool receiver_gone = false;
};

}  // namespace channel_detail

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<channel_detail::Shared<T>> shared) : shared_(std::move(shared)) { attach(); }
  Sender(const Sender& other) : shared_(other.shared_) { attach(); }
  Sender(Sender&& other) noexcept : shared_(std::move(other.shared_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(shared_, other.shared_);
    return *this;
  }
  ~Sender() { detach(); }

  // Queues `item` unless the channel is full or the receiver is gone.
  bool try_send(T item) {
    if (!shared_) return false;
    {
      std::lock_guard lock(shared_->mutex);
      if (shared_->receiver_gone) return false;
      if (shared_->capacity != 0 && shared_->items.size() >= shared_->capacity) return false;
      shared_->items.push_back(std::move(item));
    }
    shared_->ready.notify_one();
    return true;
  }
  bool send(T item) { return try_send(std::move(item)); }
  explicit operator bool() const { return shared_ != nullptr; }

 private:
  void attach() {
    if (!shared_) return;
    std::lock_guard lock(shared_->mutex);
    ++shared_->senders;
  }
  void detach() {
    if (!shared_) return;
    {
      std::lock_guard lock(shared_->mutex);
      --shared_->senders;
    }
    shared_->ready.notify_all();
    shared_.reset();
  }

  std::shared_ptr<channel_detail::Shared<T>> shared_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<channel_detail::Shared<T>> shared) : shared_(std::move(shared)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    close();
    shared_ = std::move(other.shared_);
    return *this;
  }
  ~Receiver() { close(); }

  // The next item; nullopt once the queue is empty and every sender is gone.
  std::optional<T> recv() {
    std::unique_lock lock(shared_->mutex);
    shared_->ready.wait(lock, [&] { return !shared_->items.empty() || shared_->senders == 0; });
    return pop(lock);
  }
  // Like recv, but gives up after `timeout` (nullopt then too).
  template <class Duration>
  std::optional<T> recv_for(Duration timeout) {
    std::unique_lock lock(shared_->mutex);
    shared_->ready.wait_for(lock, timeout, [&] { return !shared_->items.empty() || shared_->senders == 0; });
    return pop(lock);
  }
  std::optional<T> try_recv() {
    std::unique_lock lock(shared_->mutex);
    return pop(lock);
  }

 private:
  std::optional<T> pop(std::unique_lock<std::mutex>&) {
    if (shared_->items.empty()) return std::nullopt;
    T item = std::move(shared_->items.front());
    shared_->items.pop_front();
    return item;
  }
  void close() {
    if (!shared_) return;
    std::lock_guard lock(shared_->mutex);
    shared_->receiver_gone = true;
    shared_->items.clear();
  }

  std::shared_ptr<channel_detail::Shared<T>> shared_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity = 0) {
  auto shared = std::make_shared<channel_detail::Shared<T>>();
  shared->capacity = capacity;
  return {Sender<T>(shared), Receiver<T>(shared)};
}

}  // namespace tovik_app
