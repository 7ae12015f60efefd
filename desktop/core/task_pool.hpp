#pragma once

// The host's pool for asynchronous commands and blocking work (keychain, file writes). Nothing
// that waits long (a dialog, a connection, a download) runs here, so a few threads serve.
//
//   TaskPool pool(4);
//   pool.post([] { ... });                                  // runs on the next free worker
//   pool.post([] { ... }, [] { answer("busy"); }, 20s);     // or, not started within 20 s, never:
//                                                           // `expired` runs instead
//
// Tasks start in posting order. A task with a wait limit that is still queued when the limit
// passes is taken out and its `expired` runs on the pool's warden thread, so a caller gets an
// answer even while every worker is held. Destroying the pool finishes the queued tasks and joins
// the workers. The host never destroys its pool: the process ends while tasks may still wait for
// the main thread.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace tovik_app {

class TaskPool {
 public:
  explicit TaskPool(std::size_t threads);
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  void post(std::function<void()> task);
  void post(std::function<void()> task, std::function<void()> expired, std::chrono::milliseconds max_wait);

 private:
  using Clock = std::chrono::steady_clock;
  struct Queued {
    std::function<void()> run;
    std::function<void()> expired;
    std::optional<Clock::time_point> deadline;
  };

  void work();
  void watch();

  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable deadlines_;
  std::deque<Queued> queue_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
  std::thread warden_;
};

}  // namespace tovik_app
