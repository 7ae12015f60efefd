#include "server/transport/blocking_pool.hpp"

#include <algorithm>

namespace tovik::transport {

namespace {
// Threads the pool starts with. Two at least: a pool made with one runs its queue without the
// locking that further threads need.
constexpr std::size_t kFirstThreads = 2;
}  // namespace

BlockingPool::BlockingPool(std::size_t threads) : thread_pool(std::min(threads, kFirstThreads)) {
  if (threads <= kFirstThreads) return;
  starter_ = std::thread([this, more = threads - kFirstThreads] {
    later_.reserve(more);
    for (std::size_t i = 0; i < more; ++i) later_.emplace_back([this] { attach(); });
  });
}

BlockingPool::~BlockingPool() {
  stop();
  join();
}

void BlockingPool::join() {
  if (starter_.joinable()) starter_.join();
  // The pool's own join ends its work, which ends the run of the threads started later as well.
  thread_pool::join();
  for (auto& thread : later_) thread.join();
  later_.clear();
}

}  // namespace tovik::transport
