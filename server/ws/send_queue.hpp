#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tovik::ws {

// One serialised server frame. A broadcast serialises its message once and every recipient's queue
// shares the same bytes.
using OutboundFrame = std::shared_ptr<const std::string>;

enum class SendOutcome { queued, full, closed };

// Told by the queue when a frame or the end of the queue arrives while the receiver is waiting.
// Called from the sending thread, under the queue's lock: it must only schedule work.
class QueueWaker {
 public:
  virtual void wake() = 0;

 protected:
  ~QueueWaker() = default;
};

// The bounded first-in-first-out queue between the senders of one connection and its writer.
class FrameQueue {
 public:
  static constexpr std::size_t capacity = 256;

  enum class Pop { frame, empty, ended };

  SendOutcome push(OutboundFrame frame);

  // Takes the oldest frame. When the queue is empty and senders remain, `waker` (if given) is armed
  // and told once about the next frame or the end of the queue.
  Pop pop(OutboundFrame& out, QueueWaker* waker = nullptr);
  void disarm();

  // The receiver has gone: later pushes are refused as closed.
  void close();
  // The last sender has gone: the receiver drains what is queued, then sees the end.
  void end_of_senders();
  // The server ends the connection: what is queued is dropped, later pushes are refused as closed,
  // and the receiver sees the end at once (woken if it waits).
  void end_connection();

  std::size_t size() const;

 private:
  void wake_locked();

  mutable std::mutex mutex_;
  std::vector<OutboundFrame> ring_;  // grows on demand up to `capacity`
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  bool closed_ = false;
  bool senders_gone_ = false;
  bool ended_ = false;
  QueueWaker* waker_ = nullptr;
};

}  // namespace tovik::ws
