// One host per data folder without a session bus: the lock, and a later launch's arguments
// handed over the folder's socket.

#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "desktop/core/instance_lock.hpp"
#include "tests/support/server_process.hpp"

namespace tovik_app {
namespace {

using namespace std::chrono_literals;

TEST(InstanceLock, ALaterLaunchFindsTheLockHeldAndHandsItsArgumentsOver) {
  tovik::test::TempDir folder;
  auto first = InstanceLock::acquire(folder.path());
  ASSERT_TRUE(first) << first.error().reason;
  auto second = InstanceLock::acquire(folder.path());
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().held);

  // Held but not listening yet: the later launch waits for it, then gives up.
  const auto refused = hand_over_arguments(folder.path(), {"tovik-desktop"}, 200ms);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("cannot reach the running Tovik"), std::string::npos) << refused.error();

  std::promise<std::vector<std::string>> received;
  ASSERT_TRUE((*first)->listen([&](std::vector<std::string> args) { received.set_value(std::move(args)); }));
  EXPECT_EQ(std::filesystem::status(folder.path() / "instance.sock").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  const std::vector<std::string> args{"tovik-desktop", "tovik://invite/abc123", "with \"quotes\" and\nlines"};
  ASSERT_TRUE(hand_over_arguments(folder.path(), args));
  auto got = received.get_future();
  ASSERT_EQ(got.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(got.get(), args);

  // The lock goes with its holder, and the next launch is the running one.
  first->reset();
  EXPECT_FALSE(std::filesystem::exists(folder.path() / "instance.sock"));
  EXPECT_TRUE(InstanceLock::acquire(folder.path()));
}

}  // namespace
}  // namespace tovik_app
