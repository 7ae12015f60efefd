#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "server/ws/broker.hpp"
#include "shared/model/ws_server.hpp"

namespace tovik::ws {
namespace {

using namespace std::chrono_literals;
using model::PresenceStatus;

model::UserActivity activity(std::string user_id, std::string name) {
  model::UserActivity record;
  record.user_id = std::move(user_id);
  record.name = std::move(name);
  record.started_at = "2024-01-01T00:00:00Z";
  return record;
}

model::WsServerMessage error_message(std::string text) {
  return model::WsServerMessage(model::ws_server::Error{std::move(text)});
}

// Every frame queued so far on a connection.
std::vector<std::string> drain(FrameReceiver& receiver) {
  std::vector<std::string> frames;
  OutboundFrame frame;
  while (receiver.pop(frame) == FrameQueue::Pop::frame) frames.push_back(*frame);
  return frames;
}

std::vector<std::string> sorted(std::vector<std::string> ids) {
  std::ranges::sort(ids);
  return ids;
}

TEST(BrokerDelivery, SendToUserReachesEveryConnectionOfThatUserOnly) {
  ConnectionBroker broker;
  auto first = broker.add_connection("alice");
  auto second = broker.add_connection("alice");
  auto other = broker.add_connection("bob");

  broker.send_to_user("alice", error_message("hello"));
  broker.send_to_user("nobody", error_message("lost"));

  const std::string expected = R"({"type":"error","data":{"message":"hello"}})";
  EXPECT_EQ(drain(first.receiver), std::vector<std::string>{expected});
  EXPECT_EQ(drain(second.receiver), std::vector<std::string>{expected});
  EXPECT_TRUE(drain(other.receiver).empty());
}

TEST(BrokerDelivery, BroadcastSerialisesOnceAndSharesTheBytes) {
  ConnectionBroker broker;
  auto alice = broker.add_connection("alice");
  auto bob = broker.add_connection("bob");
  auto carol = broker.add_connection("carol");
  broker.subscribe("general", "alice");
  broker.subscribe("general", "bob");

  broker.broadcast_to_channel("general", error_message("news"));

  OutboundFrame to_alice, to_bob, to_carol;
  ASSERT_EQ(alice.receiver.pop(to_alice), FrameQueue::Pop::frame);
  ASSERT_EQ(bob.receiver.pop(to_bob), FrameQueue::Pop::frame);
  EXPECT_EQ(to_alice.get(), to_bob.get());
  EXPECT_EQ(carol.receiver.pop(to_carol), FrameQueue::Pop::empty);
}

TEST(BrokerDelivery, ServerBroadcastGoesToServerSubscribers) {
  ConnectionBroker broker;
  auto alice = broker.add_connection("alice");
  auto bob = broker.add_connection("bob");
  broker.subscribe_server("s1", "alice");
  broker.subscribe("s1", "bob");  // a channel of the same id is another relation

  broker.broadcast_to_server("s1", error_message("server news"));
  broker.broadcast_to_server("s2", error_message("nobody"));

  EXPECT_EQ(drain(alice.receiver).size(), 1u);
  EXPECT_TRUE(drain(bob.receiver).empty());
}

TEST(BrokerDelivery, FullQueueDropsOnlyThatCopyAndLogsOneLine) {
  ConnectionBroker broker;
  auto stalled = broker.add_connection("alice");
  auto healthy = broker.add_connection("alice");
  for (std::size_t i = 0; i < FrameQueue::capacity; ++i) stalled.sender.send(error_message("fill"));
  drain(healthy.receiver);

  testing::internal::CaptureStderr();
  broker.send_to_user("alice", error_message("overflow"));
  const std::string log = testing::internal::GetCapturedStderr();

  EXPECT_EQ(log, "ws send buffer full; dropping message for stalled connection\n");
  EXPECT_EQ(drain(healthy.receiver).size(), 1u);
  const auto kept = drain(stalled.receiver);
  ASSERT_EQ(kept.size(), FrameQueue::capacity);
  EXPECT_EQ(kept.back().find("overflow"), std::string::npos);
  EXPECT_TRUE(broker.is_connected("alice"));
}

TEST(BrokerDelivery, QueueClosedByItsWriterDropsSilently) {
  ConnectionBroker broker;
  auto connection = broker.add_connection("alice");
  { FrameReceiver gone = std::move(connection.receiver); }

  testing::internal::CaptureStderr();
  EXPECT_EQ(connection.sender.send(error_message("late")), SendOutcome::closed);
  broker.send_to_user("alice", error_message("late"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(BrokerDelivery, WriterDrainsQueuedFramesThenSeesTheEndWhenEverySenderIsGone) {
  std::optional<NewConnection> connection;
  {
    ConnectionBroker broker;
    connection.emplace(broker.add_connection("alice"));
    connection->sender.send(error_message("one"));
    ASSERT_TRUE(broker.remove_connection("alice", connection->sender));
  }
  FrameReceiver receiver = std::move(connection->receiver);
  connection.reset();

  OutboundFrame frame;
  EXPECT_EQ(receiver.pop(frame), FrameQueue::Pop::frame);
  EXPECT_EQ(receiver.pop(frame), FrameQueue::Pop::ended);
}

TEST(BrokerConnections, ClosingAUsersConnectionsEndsEachQueueAtOnceAndSparesOthers) {
  ConnectionBroker broker;
  auto first = broker.add_connection("alice");
  auto second = broker.add_connection("alice");
  auto other = broker.add_connection("bob");
  broker.send_to_user("alice", error_message("queued before"));

  broker.close_user_connections("alice");
  broker.close_user_connections("nobody");

  for (auto* connection : {&first, &second}) {
    OutboundFrame frame;
    EXPECT_EQ(connection->receiver.pop(frame), FrameQueue::Pop::ended);  // the queued frame is dropped
    EXPECT_EQ(connection->sender.send(error_message("after")), SendOutcome::closed);
  }
  broker.send_to_user("bob", error_message("still here"));
  EXPECT_EQ(drain(other.receiver).size(), 1u);
  // The sessions remove their connections as they end.
  EXPECT_TRUE(broker.is_connected("alice"));
}

TEST(BrokerConnections, LastConnectionRemovalClearsPresenceAndActivityAndRecordsTheDisconnection) {
  ConnectionBroker broker;
  auto first = broker.add_connection("alice");
  auto second = broker.add_connection("alice");
  broker.set_presence("alice", PresenceStatus::busy);
  broker.set_activity(activity("alice", "Chess"));

  EXPECT_FALSE(broker.remove_connection("alice", first.sender));
  EXPECT_FALSE(broker.remove_connection("alice", first.sender));  // already gone: non-empty list unchanged
  EXPECT_EQ(broker.get_presence("alice"), PresenceStatus::busy);
  EXPECT_TRUE(broker.get_activity("alice").has_value());

  const auto removed = broker.remove_connection("alice", second.sender);
  EXPECT_TRUE(removed.was_last);
  EXPECT_FALSE(broker.is_connected("alice"));
  EXPECT_EQ(broker.get_presence("alice"), PresenceStatus::offline);
  EXPECT_FALSE(broker.get_activity("alice").has_value());
  EXPECT_TRUE(broker.disconnected_within("alice", 20s));
  EXPECT_FALSE(broker.disconnected_within("alice", 0s));
  EXPECT_FALSE(broker.remove_connection("alice", second.sender));
}

TEST(BrokerConnections, ReconnectionResetsPresenceAndForgetsTheDisconnection) {
  ConnectionBroker broker;
  auto first = broker.add_connection("alice");
  broker.set_presence("alice", PresenceStatus::offline);
  ASSERT_TRUE(broker.remove_connection("alice", first.sender));

  auto again = broker.add_connection("alice");
  EXPECT_EQ(broker.get_presence("alice"), PresenceStatus::online);
  EXPECT_FALSE(broker.disconnected_within("alice", 20s));
  EXPECT_FALSE(broker.disconnected_within("stranger", 20s));
}

TEST(BrokerConnections, OnlyTheLatestDisconnectionIsCurrent) {
  ConnectionBroker broker;
  auto first = broker.add_connection("alice");
  const auto earlier = broker.remove_connection("alice", first.sender);
  auto second = broker.add_connection("alice");
  EXPECT_FALSE(broker.is_latest_disconnect("alice", earlier.disconnect_generation));  // connected
  const auto later = broker.remove_connection("alice", second.sender);

  EXPECT_NE(earlier.disconnect_generation, later.disconnect_generation);
  EXPECT_FALSE(broker.is_latest_disconnect("alice", earlier.disconnect_generation));
  EXPECT_TRUE(broker.is_latest_disconnect("alice", later.disconnect_generation));
}

TEST(BrokerConnections, OnlineUsersListsEveryConnectedUserWithHisStatus) {
  ConnectionBroker broker;
  auto alice = broker.add_connection("alice");
  auto bob = broker.add_connection("bob");
  broker.set_presence("bob", PresenceStatus::offline);
  auto carol = broker.add_connection("carol");
  broker.remove_connection("carol", carol.sender);

  auto online = broker.get_online_users();
  std::ranges::sort(online);
  const std::vector<std::pair<std::string, PresenceStatus>> expected{{"alice", PresenceStatus::online},
                                                                     {"bob", PresenceStatus::offline}};
  EXPECT_EQ(online, expected);
  EXPECT_EQ(broker.get_presence("nobody"), PresenceStatus::offline);
}

TEST(BrokerConnections, ActivityIsKeptUnderItsUserAndClearedOnce) {
  ConnectionBroker broker;
  auto alice = broker.add_connection("alice");
  broker.set_activity(activity("alice", "Chess"));
  broker.set_activity(activity("alice", "Go"));
  ASSERT_TRUE(broker.get_activity("alice").has_value());
  EXPECT_EQ(broker.get_activity("alice")->name, "Go");
  EXPECT_TRUE(broker.clear_activity("alice"));
  EXPECT_FALSE(broker.clear_activity("alice"));
  EXPECT_FALSE(broker.get_activity("alice").has_value());
}

TEST(BrokerSubscriptions, BothSidesChangeTogetherAndEmptySetsDisappear) {
  ConnectionBroker broker;
  broker.subscribe("c1", "alice");
  broker.subscribe("c1", "alice");
  broker.subscribe("c2", "alice");
  broker.subscribe("c1", "bob");
  EXPECT_EQ(sorted(broker.get_channel_subscribers("c1")), (std::vector<std::string>{"alice", "bob"}));
  EXPECT_EQ(sorted(broker.get_user_subscriptions("alice")), (std::vector<std::string>{"c1", "c2"}));

  broker.unsubscribe("c2", "alice");
  broker.unsubscribe("c2", "alice");
  broker.unsubscribe("c9", "nobody");
  EXPECT_TRUE(broker.get_channel_subscribers("c2").empty());
  EXPECT_EQ(broker.get_user_subscriptions("alice"), std::vector<std::string>{"c1"});

  broker.subscribe_server("s1", "alice");
  broker.unsubscribe_server("s1", "alice");
  EXPECT_TRUE(broker.get_server_members("s1").empty());
  EXPECT_TRUE(broker.get_user_server_memberships("alice").empty());
}

TEST(BrokerSubscriptions, UnsubscribeAllRemovesOneUserFromEveryRelation) {
  ConnectionBroker broker;
  for (const char* channel : {"c1", "c2"}) {
    broker.subscribe(channel, "alice");
    broker.subscribe(channel, "bob");
  }
  broker.subscribe_server("s1", "alice");
  broker.subscribe_server("s1", "bob");
  broker.subscribe_server("s2", "alice");

  broker.unsubscribe_all_for_user("alice");

  EXPECT_TRUE(broker.get_user_subscriptions("alice").empty());
  EXPECT_TRUE(broker.get_user_server_memberships("alice").empty());
  EXPECT_EQ(broker.get_channel_subscribers("c1"), std::vector<std::string>{"bob"});
  EXPECT_EQ(broker.get_channel_subscribers("c2"), std::vector<std::string>{"bob"});
  EXPECT_EQ(broker.get_server_members("s1"), std::vector<std::string>{"bob"});
  EXPECT_TRUE(broker.get_server_members("s2").empty());
}

TEST(BrokerDmCalls, OneRecordPerConversationUpdatedInPlaceAndRemovedOnce) {
  ConnectionBroker broker;
  auto callee = broker.add_connection("bob");
  const DmCallState ringing{"alice", "bob", std::chrono::steady_clock::now(), std::nullopt, std::nullopt, false};
  EXPECT_TRUE(broker.insert_dm_call("dm1", ringing));
  EXPECT_FALSE(broker.insert_dm_call("dm1", ringing));

  EXPECT_TRUE(broker.update_dm_call("dm1", [&](DmCallState& call) {
    call.accepted = true;
    call.callee_connection = callee.sender;
  }));
  EXPECT_FALSE(broker.update_dm_call("dm2", [](DmCallState&) {}));
  {
    auto call = broker.get_dm_call("dm1");
    ASSERT_TRUE(call.has_value());
    EXPECT_TRUE((*call)->accepted);
    EXPECT_TRUE((*call)->callee_connection == callee.sender);
  }
  int visited = 0;
  broker.for_each_dm_call([&](const std::string& id, const DmCallState& call) {
    EXPECT_EQ(id, "dm1");
    EXPECT_EQ(call.caller_id, "alice");
    ++visited;
  });
  EXPECT_EQ(visited, 1);

  EXPECT_TRUE(broker.remove_dm_call("dm1").has_value());
  EXPECT_FALSE(broker.remove_dm_call("dm1").has_value());
  EXPECT_FALSE(broker.get_dm_call("dm1").has_value());
}

TEST(BrokerDmCalls, StartRefusesAConversationWithACallAndUsersInOtherCalls) {
  ConnectionBroker broker;
  const auto call = [](std::string caller, std::string callee) {
    return DmCallState{std::move(caller), std::move(callee), std::chrono::steady_clock::now(), std::nullopt,
                       std::nullopt, false};
  };
  using Start = ConnectionBroker::CallStart;
  ASSERT_EQ(broker.start_dm_call("ab", call("alice", "bob")), Start::started);
  struct Case {
    const char* dm;
    const char* caller;
    const char* callee;
    Start expected;
  };
  const Case cases[] = {
      {"ab", "bob", "alice", Start::call_exists},  // the callee calling back in the same conversation
      {"ac", "alice", "carol", Start::caller_busy},
      {"cb", "carol", "bob", Start::callee_busy},
      {"cd", "carol", "dave", Start::started},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(broker.start_dm_call(c.dm, call(c.caller, c.callee)), c.expected) << c.dm << " " << c.caller;
  }
  EXPECT_TRUE(broker.in_other_dm_call("alice", "xy"));
  EXPECT_FALSE(broker.in_other_dm_call("alice", "ab"));
  EXPECT_FALSE(broker.in_other_dm_call("erin", "ab"));
}

// Starts in different conversations that share a user race for him: exactly one wins each round.
TEST(BrokerDmCalls, ConcurrentStartsNeverPutOneUserInTwoCalls) {
  ConnectionBroker broker;
  for (int round = 0; round < 200; ++round) {
    std::atomic<int> started = 0;
    std::vector<std::thread> starters;
    for (const char* dm : {"ab", "ac", "ad", "ae"}) {
      starters.emplace_back([&, dm] {
        const std::string callee = std::string("user-") + dm[1];
        const DmCallState call{"alice", callee, std::chrono::steady_clock::now(), std::nullopt, std::nullopt, false};
        if (broker.start_dm_call(dm, call) == ConnectionBroker::CallStart::started) ++started;
      });
    }
    for (auto& starter : starters) starter.join();
    ASSERT_EQ(started.load(), 1) << "round " << round;
    int calls = 0;
    broker.for_each_dm_call([&](const std::string&, const DmCallState&) { ++calls; });
    ASSERT_EQ(calls, 1);
    for (const char* dm : {"ab", "ac", "ad", "ae"}) broker.remove_dm_call(dm);
  }
}

// A connection that starts while another task removes the user's last one must never leave him
// connected without presence, or with a recorded disconnection.
TEST(BrokerConcurrency, ConnectingWhileTheLastConnectionEndsKeepsTheUserStateWhole) {
  ConnectionBroker broker;
  std::atomic<bool> stop = false;
  std::thread sender([&] {
    while (!stop) broker.send_to_user("alice", error_message("x"));
  });
  for (int round = 0; round < 2000; ++round) {
    auto old_connection = broker.add_connection("alice");
    std::thread remover([&] { broker.remove_connection("alice", old_connection.sender); });
    auto new_connection = broker.add_connection("alice");
    remover.join();
    ASSERT_TRUE(broker.is_connected("alice"));
    ASSERT_EQ(broker.get_presence("alice"), PresenceStatus::online);
    ASSERT_FALSE(broker.disconnected_within("alice", 1h));
    ASSERT_TRUE(broker.remove_connection("alice", new_connection.sender));
  }
  stop = true;
  sender.join();
}

class CountingWaker final : public QueueWaker {
 public:
  void wake() override { ++wakes; }
  int wakes = 0;
};

TEST(FrameQueueWaking, AnArmedWriterIsWokenOnceByTheNextFrame) {
  FrameQueue queue;
  CountingWaker waker;
  OutboundFrame frame;
  EXPECT_EQ(queue.pop(frame, &waker), FrameQueue::Pop::empty);
  queue.push(std::make_shared<const std::string>("a"));
  queue.push(std::make_shared<const std::string>("b"));
  EXPECT_EQ(waker.wakes, 1);

  EXPECT_EQ(queue.pop(frame, &waker), FrameQueue::Pop::frame);
  EXPECT_EQ(*frame, "a");
  EXPECT_EQ(queue.pop(frame, &waker), FrameQueue::Pop::frame);
  EXPECT_EQ(queue.pop(frame, &waker), FrameQueue::Pop::empty);
  queue.disarm();
  queue.push(std::make_shared<const std::string>("c"));
  EXPECT_EQ(waker.wakes, 1);

  EXPECT_EQ(queue.pop(frame), FrameQueue::Pop::frame);
  EXPECT_EQ(queue.pop(frame, &waker), FrameQueue::Pop::empty);
  queue.end_of_senders();
  EXPECT_EQ(waker.wakes, 2);
  EXPECT_EQ(queue.pop(frame), FrameQueue::Pop::ended);
}

TEST(FrameQueueWaking, AWaitingWriterIsWokenWhenTheServerEndsTheConnection) {
  FrameQueue queue;
  CountingWaker waker;
  OutboundFrame frame;
  EXPECT_EQ(queue.pop(frame, &waker), FrameQueue::Pop::empty);
  queue.end_connection();
  EXPECT_EQ(waker.wakes, 1);
  EXPECT_EQ(queue.pop(frame, &waker), FrameQueue::Pop::ended);
  EXPECT_EQ(queue.push(std::make_shared<const std::string>("late")), SendOutcome::closed);
}

TEST(FrameQueueWaking, KeepsOrderAcrossGrowthUpToItsCapacity) {
  FrameQueue queue;
  OutboundFrame frame;
  int next_in = 0;
  int next_out = 0;
  for (int burst : {3, 10, 1, 40}) {  // grows while its head is mid-ring
    for (int i = 0; i < burst; ++i) queue.push(std::make_shared<const std::string>(std::to_string(next_in++)));
    for (int i = 0; i < burst - 1; ++i) {
      ASSERT_EQ(queue.pop(frame), FrameQueue::Pop::frame);
      ASSERT_EQ(*frame, std::to_string(next_out++));
    }
  }
  while (queue.pop(frame) == FrameQueue::Pop::frame) ASSERT_EQ(*frame, std::to_string(next_out++));
  EXPECT_EQ(next_out, next_in);
  for (int round = 0; round < 3; ++round) {
    for (std::size_t i = 0; i < FrameQueue::capacity; ++i) {
      ASSERT_EQ(queue.push(std::make_shared<const std::string>(std::to_string(i))), SendOutcome::queued);
    }
    EXPECT_EQ(queue.push(std::make_shared<const std::string>("x")), SendOutcome::full);
    for (std::size_t i = 0; i < FrameQueue::capacity; ++i) {
      ASSERT_EQ(queue.pop(frame), FrameQueue::Pop::frame);
      ASSERT_EQ(*frame, std::to_string(i));
    }
  }
}

}  // namespace
}  // namespace tovik::ws
