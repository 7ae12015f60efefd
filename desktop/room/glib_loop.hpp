#pragma once

// A thread running a GLib main loop of its own, for the signalling socket and the media pipeline's
// callbacks: everything that touches their state runs there, one task at a time.
//
//   GLibLoop loop("media-room");
//   loop.post([&] { socket.send(...); });                // runs on the loop thread, later
//   int n = loop.call([&] { return pending.size(); });    // runs there and waits for the answer
//   guint timer = loop.every(std::chrono::seconds(5), [&] { ping(); return true; });
//
// `call` must not be used from the loop thread itself (it would wait for itself): there it runs
// the task at once. Tasks still queued when the loop is destroyed are dropped.

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include <glib.h>

namespace tovik_app {

class GLibLoop {
 public:
  explicit GLibLoop(std::string thread_name);
  ~GLibLoop();
  GLibLoop(const GLibLoop&) = delete;
  GLibLoop& operator=(const GLibLoop&) = delete;

  GMainContext* context() const { return context_; }
  bool on_loop_thread() const { return std::this_thread::get_id() == thread_.get_id(); }

  void post(std::function<void()> task);
  // A repeating timer on the loop; the task answers whether to keep it. Remove it with cancel.
  guint every(std::chrono::milliseconds period, std::function<bool()> task);
  guint after(std::chrono::milliseconds delay, std::function<void()> task);
  void cancel(guint source_id);

  template <class F>
  auto call(F task) -> decltype(task()) {
    using R = decltype(task());
    if (on_loop_thread()) return task();
    std::packaged_task<R()> job(std::move(task));
    auto result = job.get_future();
    post([&job] { job(); });
    return result.get();
  }

 private:
  GMainContext* context_;
  GMainLoop* loop_;
  std::thread thread_;
};

}  // namespace tovik_app
