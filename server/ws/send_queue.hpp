#pragma once

// The queue between the senders of one connection and its writer, and the frames it carries.
//
// Usage:
//
//   OutboundFrame frame = encode_text_frame(R"({"type":"pong","data":{}})");
//   frame->text();   // the JSON text
//   frame->wire();   // the whole WebSocket frame as it goes on the wire (header and payload)
//
//   std::string buffer(EncodedFrame::header_room, ' ');
//   json::append_json(buffer, message);           // a large text is written once, in its frame
//   frame = encode_text_frame_in_place(std::move(buffer), Urgency::now);
//
//   FrameQueue queue;
//   queue.push(frame);                       // never waits: queued, full or closed
//   std::vector<OutboundFrame> batch;
//   queue.pop_batch(batch, 64, &waker);      // everything queued (up to 64), or arms the waker
//
//   { WakeBatch pass; deliver_many(); }      // writers woken meanwhile are handed over together
//
// A frame that may wait (a presence, activity or voice-state change) does not wake an idle writer at
// once: the writer is told to come within the batching window, so during a connect storm or a crowd
// moving in and out of voice the many small announcements a connection receives leave in a few
// writes instead of one write each. A frame that
// may not wait, or a queue filling up, wakes the writer at once and takes the waiting ones along.

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovik::ws {

// One server text frame, encoded once. Server frames are unmasked, so the same bytes (header and
// payload) go to every recipient connection.
enum class Urgency : bool { now, may_wait };

class EncodedFrame {
 public:
  // The longest frame header; a text written in place starts after this much room.
  static constexpr std::size_t header_room = 10;

  explicit EncodedFrame(std::string_view text, Urgency urgency = Urgency::now);
  // Takes over `buffer`, whose text starts after `header_room` bytes of any content: the header goes
  // into that room, so the text (a snapshot can be hundreds of KB) is never copied.
  EncodedFrame(std::in_place_t, std::string buffer, Urgency urgency);

  std::string_view text() const { return std::string_view(bytes_).substr(header_room); }
  std::string_view wire() const { return std::string_view(bytes_).substr(wire_start_); }
  bool may_wait() const { return urgency_ == Urgency::may_wait; }

 private:
  void write_header();

  std::string bytes_;
  std::size_t wire_start_ = 0;
  Urgency urgency_ = Urgency::now;
};

using OutboundFrame = std::shared_ptr<const EncodedFrame>;

OutboundFrame encode_text_frame(std::string_view text, Urgency urgency = Urgency::now);
// The frame of a text written into `buffer` after `EncodedFrame::header_room` bytes.
OutboundFrame encode_text_frame_in_place(std::string buffer, Urgency urgency);

enum class SendOutcome { queued, full, closed };

// Told by the queue when a frame or the end of the queue arrives while the receiver is waiting.
// Called from the sending thread, under the queue's lock: it must only schedule work.
class QueueWaker {
 public:
  virtual void wake() = 0;
  // Only frames that may wait have arrived: the receiver should come within the batching window
  // (see WakeBatch). Told once until the receiver waits again, and followed by `wake` when a frame
  // that may not wait comes meanwhile.
  virtual void wake_later() { wake(); }

 protected:
  ~QueueWaker() = default;
};

// A writer that can be told of new frames together with others (see WakeBatch).
class BatchedWaker {
 public:
  virtual ~BatchedWaker() = default;
  // Tells the writer; called from a job given to `run_nearby`.
  virtual void wake_now() = 0;
  // Runs `job` soon on a thread that serves this writer.
  virtual void run_nearby(std::move_only_function<void()> job) = 0;
  // Where `run_nearby` runs jobs: writers of one place are handed over together. Null for one place.
  virtual const void* place() const { return nullptr; }
};

using WakerList = std::vector<std::shared_ptr<BatchedWaker>>;

// Collects the writers woken on this thread while it is open (one delivery pass that queues on
// many connections) and hands them over when it closes: a few dozen writers of one place per job, so
// a pass costs one hand-over per group instead of one per connection. A batch opened inside an open one
// leaves the wake-ups to the outer one (`current()` is the outer one).
//
// Writers told to come later go to the `later` list given at the start, whose owner wakes them
// (through another batch) once the batching window has passed; without a list they are woken with
// the others.
class WakeBatch {
 public:
  static constexpr std::size_t group_size = 64;

  explicit WakeBatch(WakerList* later = nullptr);
  ~WakeBatch();
  WakeBatch(const WakeBatch&) = delete;
  WakeBatch& operator=(const WakeBatch&) = delete;

  // The batch open on this thread, or null.
  static WakeBatch* current();
  void defer(std::shared_ptr<BatchedWaker> waker);
  void defer_later(std::shared_ptr<BatchedWaker> waker);

 private:
  bool outermost_ = false;
  WakerList* later_ = nullptr;
  WakerList wakers_;
};

// The bounded first-in-first-out queue between the senders of one connection and its writer.
//
// The bound depends on who is behind. While the client takes what the writer sends, a backlog is
// the server's own (a burst its I/O threads have not written out yet, or what was queued before the
// writer first ran): the queue then holds up to `burst_capacity` frames, so a client that reads is
// not closed for the server's delay. Once the writer has told it that the client is behind (a write
// of which it took nothing for a while), the queue holds `capacity` frames.
class FrameQueue {
 public:
  static constexpr std::size_t capacity = 256;
  static constexpr std::size_t burst_capacity = 2048;

  enum class Pop { frame, empty, ended };

  // A push that finds the queue full ends the connection (as end_connection), once: the receiver
  // sees the end, later pushes are refused as closed, and `overflowed` tells why. So `full` comes
  // back once per queue, and a receiver that stopped reading never misses a frame unnoticed.
  SendOutcome push(OutboundFrame frame);
  bool overflowed() const;
  // From the writer: whether the client is behind. Marked behind with `capacity` frames or more
  // queued, the queue overflows at once (true then, as once for a push that finds it full).
  bool client_behind(bool behind);

  // Takes the oldest frame. When the queue is empty and senders remain, `waker` (if given) is armed
  // and told once about the next frame or the end of the queue.
  Pop pop(OutboundFrame& out, QueueWaker* waker = nullptr);
  // Takes up to `most` of the oldest frames at once, appended to `out` in order; otherwise as `pop`.
  Pop pop_batch(std::vector<OutboundFrame>& out, std::size_t most, QueueWaker* waker = nullptr);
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
  Pop take_locked(std::vector<OutboundFrame>& out, std::size_t most, QueueWaker* waker);
  void overflow_locked();
  void end_locked();
  void drop_queued_locked();
  void wake_locked();

  mutable std::mutex mutex_;
  std::vector<OutboundFrame> ring_;  // grows on demand up to `capacity`
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  bool closed_ = false;
  bool senders_gone_ = false;
  bool ended_ = false;
  bool overflowed_ = false;
  bool client_behind_ = false;
  QueueWaker* waker_ = nullptr;
  bool told_later_ = false;  // the armed waker has been told to come later
};

}  // namespace tovik::ws
