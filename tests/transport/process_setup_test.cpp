#include "server/transport/process_setup.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace tovik::transport {
namespace {

std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// As the transport reads request bodies: reserved at their declared length, then filled with what
// the socket gives, on several connections at once.
void read_large_bodies_on_threads() {
  constexpr std::size_t declared = 8u * 1024 * 1024;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([] {
      const std::string piece(64 * 1024, 'x');
      std::string body;
      body.reserve(declared);
      while (body.size() < declared) body += piece;
      volatile char sink = body[body.size() / 2];
      (void)sink;
    });
  }
  for (auto& thread : threads) thread.join();
}

// The server's allocator (linked with the transport) reuses or gives back what large bodies took.
TEST(ProcessSetup, RoundsOfLargeBodiesLeaveNothingResident) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer keeps freed memory in quarantine; residency means nothing here";
#endif
  read_large_bodies_on_threads();  // the threads' arenas exist from here on
  const std::size_t settled = resident_bytes();
  for (int round = 0; round < 4; ++round) read_large_bodies_on_threads();
  EXPECT_LT(resident_bytes(), settled + 16u * 1024 * 1024) << "resident before " << settled;
}

TEST(ProcessSetup, SoftDescriptorLimitRisesToTheHardOne) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  if (before.rlim_max > 512) {
    rlimit lowered{512, before.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  }
  const ProcessLimits limits = prepare_process();
  rlimit after{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_EQ(after.rlim_cur, before.rlim_max);
  EXPECT_EQ(limits.descriptor_limit, after.rlim_cur);
  EXPECT_LT(limits.connection_cap, limits.descriptor_limit);
}

}  // namespace
}  // namespace tovik::transport
