#pragma once

// The host's pool for asynchronous commands and blocking work (keychain, file writes, downloads).
//
//   TaskPool pool(4);
//   pool.post([] { ... });          // runs on the next free worker; tasks start in posting order
//
// Destroying the pool finishes the queued tasks and joins the workers. The host never destroys
// its pool: the process ends while tasks may still wait for the main thread.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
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

 private:
  void work();

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace tovik_app
