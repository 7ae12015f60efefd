#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "server/transport/blocking_pool.hpp"

namespace tovik::transport {
namespace {

using namespace std::chrono_literals;

// Every thread of a pool runs work at once, those started after the pool included, and join waits
// for the work posted before it; for pools of one, two (the threads it starts with) and more.
TEST(BlockingPool, EveryThreadTakesWorkAndJoinWaitsForIt) {
  for (const std::size_t threads : {1u, 2u, 3u, 24u}) {
    SCOPED_TRACE(threads);
    BlockingPool pool(threads);
    std::mutex mutex;
    std::condition_variable all_in;
    std::size_t running = 0;
    std::atomic<std::size_t> finished = 0;
    for (std::size_t i = 0; i < threads; ++i) {
      pool.submit([&] {
        std::unique_lock lock(mutex);
        ++running;
        all_in.notify_all();
        // Each job holds its thread until every job has one.
        EXPECT_TRUE(all_in.wait_for(lock, 10s, [&] { return running == threads; }));
        ++finished;
      });
    }
    pool.join();
    EXPECT_EQ(finished.load(), threads);
  }
}

// A pool destroyed at once, while its later threads may still be starting, neither hangs nor runs
// work after it is gone.
TEST(BlockingPool, ADestroyedPoolStopsWhileItsThreadsStart) {
  for (int round = 0; round < 20; ++round) {
    std::atomic<int> ran = 0;
    {
      BlockingPool pool(16);
      pool.submit([&] { ++ran; });
    }
    EXPECT_LE(ran.load(), 1);
  }
}

// Waits (up to 10 s) until `threads` threads of the pool wait for work.
bool wait_for_idle(const BlockingPool& pool, std::size_t threads) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (pool.idle_threads() < threads && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  return pool.idle_threads() == threads;
}

// Work submitted one piece at a time, each once the last is done, runs on one thread throughout:
// the thread that went idle last takes the next work, not the one idle longest.
TEST(BlockingPool, WorkOneAtATimeStaysOnTheThreadIdleLast) {
  BlockingPool pool(4);
  ASSERT_TRUE(wait_for_idle(pool, 4));
  std::set<std::thread::id> threads_used;
  for (int i = 0; i < 12; ++i) {
    std::promise<std::thread::id> ran;
    pool.submit([&ran] { ran.set_value(std::this_thread::get_id()); });
    threads_used.insert(ran.get_future().get());
    ASSERT_TRUE(wait_for_idle(pool, 4));
  }
  EXPECT_EQ(threads_used.size(), 1u);
}

// Work that finds every thread busy waits, and runs in the order it was submitted.
TEST(BlockingPool, QueuedWorkRunsInOrder) {
  BlockingPool pool(1);
  ASSERT_TRUE(wait_for_idle(pool, 1));
  std::promise<void> release;
  pool.submit([gate = release.get_future()]() mutable { gate.wait(); });
  std::vector<int> order;  // written by the pool's one thread only
  for (int i = 0; i < 5; ++i) pool.submit([&order, i] { order.push_back(i); });
  release.set_value();
  pool.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

}  // namespace
}  // namespace tovik::transport
