// The fail-closed subscription repair: one retry, then every subscription dropped and the warning
// handed back.

#include <gtest/gtest.h>

#include <chrono>
#include <expected>
#include <string>

#include "server/routes/membership_sync.hpp"
#include "server/ws/broker.hpp"

namespace tovik::routes::membership_sync {
namespace {

using namespace std::chrono_literals;

class FailClosedRepair : public ::testing::Test {
 protected:
  // Both kinds of subscription are set up, one channel and one server, so a repair that drops just
  // one kind is noticed.
  void SetUp() override {
    broker.subscribe("channel-1", "user-1");
    broker.subscribe_server("server-1", "user-1");
  }

  // An attempt that fails the first `failures` times.
  ReconcileAttempt failing(int failures) {
    return [this, failures]() -> std::expected<void, std::string> {
      // The call is counted before the comparison: with failures = 1, call 1 fails as 1 <= 1 and
      // call 2 succeeds. The lambda uses the fixture's counter, so it must not outlive the
      // fixture.
      if (++calls <= failures) return std::unexpected("failed to load memberships: disk I/O error");
      return {};
    };
  }

  ws::ConnectionBroker broker;
  int calls = 0;
};

TEST_F(FailClosedRepair, SecondAttemptSucceedsAfterThePause) {
  const auto started = std::chrono::steady_clock::now();
  // No pause is passed, so the default one applies, which has to last at least 75 ms. An empty
  // result means there is no warning to hand on.
  EXPECT_EQ(reconcile_fail_closed(failing(1), broker, "user-1", "join_server"), std::nullopt);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 75ms);
  EXPECT_EQ(calls, 2);
  // A repair that succeeds late must leave the channel subscription alone.
  EXPECT_EQ(broker.get_user_subscriptions("user-1").size(), 1u);
}

TEST_F(FailClosedRepair, TwoFailuresDropEverySubscription) {
  ::testing::internal::CaptureStderr();
  // The pause is cut to 1 ms since its length plays no part here.
  const auto warning = reconcile_fail_closed(failing(2), broker, "user-1", "kick_member", 1ms);
  const std::string logged = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(warning);
  EXPECT_EQ(*warning, "Server updated, but real-time sync is delayed. Reconnect if channels look stale.");
  EXPECT_EQ(warning->size(), 80u);
  EXPECT_EQ(calls, 2);
  // Two failures give one log line, naming the action and the user.
  EXPECT_EQ(logged,
            "failed to reconcile subscriptions after kick_member for user user-1: failed to load memberships: "
            "disk I/O error\n");
  EXPECT_TRUE(broker.get_user_subscriptions("user-1").empty());
  // Membership is checked from the user's side and from the server's, as both views must lose it.
  EXPECT_TRUE(broker.get_user_server_memberships("user-1").empty());
  EXPECT_TRUE(broker.get_server_members("server-1").empty());
}

TEST_F(FailClosedRepair, FirstSuccessRunsOnce) {
  EXPECT_EQ(reconcile_fail_closed(failing(0), broker, "user-1", "leave_server"), std::nullopt);
  // A first success must not be followed by a retry.
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace tovik::routes::membership_sync
