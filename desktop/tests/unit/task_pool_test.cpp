// The host's task pool: a task that cannot start within its wait limit is answered through its
// expiry, even while every worker is held, and never runs afterwards.

#include <gtest/gtest.h>

#include <future>

#include "desktop/core/task_pool.hpp"

namespace tovik_app {
namespace {

using namespace std::chrono_literals;

TEST(TaskPool, AQueuedTaskPastItsWaitIsAnsweredInsteadOfRun) {
  TaskPool pool(1);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> holding;
  pool.post([&] {
    holding.set_value();
    released.wait();
  });
  holding.get_future().wait();

  std::atomic<bool> ran{false};
  std::promise<void> expired;
  pool.post([&] { ran = true; }, [&] { expired.set_value(); }, 50ms);
  // Answered while the only worker is still held.
  ASSERT_EQ(expired.get_future().wait_for(5s), std::future_status::ready);

  std::promise<void> patient_ran;
  pool.post([&] { patient_ran.set_value(); }, [] { FAIL() << "expired although a worker came free"; }, 10s);
  release.set_value();
  ASSERT_EQ(patient_ran.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(ran) << "an expired task ran after all";
}

}  // namespace
}  // namespace tovik_app
