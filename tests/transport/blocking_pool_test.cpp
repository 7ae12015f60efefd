#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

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
      boost::asio::post(pool, [&] {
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
      boost::asio::post(pool, [&] { ++ran; });
    }
    EXPECT_LE(ran.load(), 1);
  }
}

}  // namespace
}  // namespace tovik::transport
