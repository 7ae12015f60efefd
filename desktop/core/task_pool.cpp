/*
 * Runs posted tasks on a fixed set of workers, while one warden thread removes those whose wait
 * limit has passed. Both take entries from queue_ under mutex_, so a task cannot both start and
 * expire. Callbacks run with the mutex released and may post again, but must not throw: an
 * exception leaving a thread's function ends the process.
 */
#include "desktop/core/task_pool.hpp"

#include <algorithm>

namespace tovik_app {

TaskPool::TaskPool(std::size_t threads) {
  for (std::size_t i = 0; i < threads; ++i) workers_.emplace_back([this] { work(); });
  warden_ = std::thread([this] { watch(); });
}

TaskPool::~TaskPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  ready_.notify_all();
  deadlines_.notify_all();
  for (auto& worker : workers_) worker.join();
  warden_.join();
}

void TaskPool::post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back({std::move(task), nullptr, std::nullopt});
  }
  ready_.notify_one();
}

void TaskPool::post(std::function<void()> task, std::function<void()> expired, std::chrono::milliseconds max_wait) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back({std::move(task), std::move(expired), Clock::now() + max_wait});
  }
  ready_.notify_one();
  // The new deadline may be earlier than the one the warden is sleeping towards.
  deadlines_.notify_one();
}

void TaskPool::work() {
  while (true) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // Stopping ends a worker only once the queue is empty, so queued tasks still run.
      if (queue_.empty()) return;
      task = std::move(queue_.front().run);
      queue_.pop_front();
    }
    task();
  }
}

void TaskPool::watch() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    std::optional<Clock::time_point> earliest;
    for (const Queued& queued : queue_) {
      if (queued.deadline && (!earliest || *queued.deadline < *earliest)) earliest = queued.deadline;
    }
    if (!earliest) {
      deadlines_.wait(lock);
      continue;
    }
    // A wake-up before the deadline only restarts the scan, since the queue may have changed.
    if (deadlines_.wait_until(lock, *earliest) == std::cv_status::no_timeout) continue;
    std::vector<std::function<void()>> expired;
    const auto now = Clock::now();
    for (auto it = queue_.begin(); it != queue_.end();) {
      if (it->deadline && *it->deadline <= now) {
        expired.push_back(std::move(it->expired));
        it = queue_.erase(it);
      } else {
        ++it;
      }
    }
    lock.unlock();
    for (auto& answer : expired) {
      if (answer) answer();
    }
    lock.lock();
  }
}

}  // namespace tovik_app
