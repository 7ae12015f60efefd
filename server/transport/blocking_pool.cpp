#include "server/transport/blocking_pool.hpp"

#include <algorithm>

namespace tovik::transport {

namespace {
// Threads the pool starts with; the starter thread adds the rest.
constexpr std::size_t kFirstThreads = 2;
}  // namespace

BlockingPool::BlockingPool(std::size_t threads) {
  const std::size_t first = std::min(threads, kFirstThreads);
  for (std::size_t i = 0; i < first; ++i) first_.emplace_back([this] { run_thread(); });
  if (threads <= first) return;
  starter_ = std::thread([this, more = threads - first] {
    later_.reserve(more);
    for (std::size_t i = 0; i < more; ++i) later_.emplace_back([this] { run_thread(); });
  });
}

BlockingPool::~BlockingPool() {
  stop();
  join();
}

void BlockingPool::submit(Work work) {
  Idle* next = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    queue_.push_back(std::move(work));
    if (idle_.empty()) return;
    next = idle_.back();
    idle_.pop_back();
    next->woken = true;
  }
  next->wake.notify_one();
}

void BlockingPool::run_thread() {
  std::unique_lock lock(mutex_);
  Idle& idle = slots_.emplace_back();
  for (;;) {
    if (queue_.empty()) {
      if (stopping_ || joining_) return;
      idle.woken = false;
      idle_.push_back(&idle);
      // A thread that finished meanwhile may have taken the work this one was woken for; then it
      // goes back to waiting, the last to go idle again.
      idle.wake.wait(lock, [&] { return idle.woken; });
      continue;
    }
    Work work = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    work();
    work = nullptr;  // what the work holds goes before the thread takes the next
    lock.lock();
  }
}

// Ends the threads waiting for work now; the others end once nothing is queued.
void BlockingPool::join() {
  std::vector<Idle*> waiting;
  {
    std::lock_guard lock(mutex_);
    joining_ = true;
    waiting.swap(idle_);
    for (Idle* idle : waiting) idle->woken = true;
  }
  for (Idle* idle : waiting) idle->wake.notify_one();
  if (starter_.joinable()) starter_.join();
  for (auto& thread : first_) thread.join();
  for (auto& thread : later_) thread.join();
  first_.clear();
  later_.clear();
}

void BlockingPool::stop() {
  std::deque<Work> dropped;
  std::lock_guard lock(mutex_);
  stopping_ = true;
  dropped.swap(queue_);
}

std::size_t BlockingPool::idle_threads() const {
  std::lock_guard lock(mutex_);
  return idle_.size();
}

}  // namespace tovik::transport
