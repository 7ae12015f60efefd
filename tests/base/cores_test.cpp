#include "server/base/cores.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <thread>
#include <vector>

namespace tovik {
namespace {

// The cores this test may use, in order.
std::vector<int> allowed_cores() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return {};
  std::vector<int> cores;
  for (int core = 0; core < CPU_SETSIZE; ++core) {
    if (CPU_ISSET(core, &allowed)) cores.push_back(core);
  }
  return cores;
}

// A thread held to the first `count` allowed cores counts exactly those, whatever the machine has.
TEST(UsableCores, FollowTheAffinityMask) {
  const auto cores = allowed_cores();
  ASSERT_FALSE(cores.empty());
  EXPECT_EQ(usable_cores(), cores.size());
  for (const std::size_t count : {std::size_t{1}, std::size_t{2}}) {
    if (count > cores.size()) continue;
    unsigned counted = 0;
    std::thread held([&] {
      cpu_set_t mask;
      CPU_ZERO(&mask);
      for (std::size_t i = 0; i < count; ++i) CPU_SET(cores[i], &mask);
      ASSERT_EQ(::sched_setaffinity(0, sizeof mask, &mask), 0);
      counted = usable_cores();
    });
    held.join();
    EXPECT_EQ(counted, count);
  }
}

}  // namespace
}  // namespace tovik
