/*
 * Checks the WebSocket broker, from the calls that send a message down to the queue each
 * connection's writer reads. A message is serialised into a shared frame, passed through the lane
 * of each receiving user and pushed to the queues of his connections, where an armed writer is
 * woken. The first tests use a broker without worker threads and read the queues straight after a
 * call; those with workers call wait_for_delivery first. Others drive a FrameQueue alone, with
 * wakers that count, to fix its bounds, its order and the moments at which it wakes its writer.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#include "server/ws/broker.hpp"
#include "shared/model/ws_server.hpp"

namespace tovik::ws {
namespace {

using namespace std::chrono_literals;
using model::PresenceStatus;

// The start time is fixed, so two records differ just by user and name.
model::UserActivity activity(std::string user_id, std::string name) {
  model::UserActivity record;
  record.user_id = std::move(user_id);
  record.name = std::move(name);
  record.started_at = "2024-01-01T00:00:00Z";
  return record;
}

// An error message carries one free text, which lets a test label each frame and later recognise
// it and its place in the order.
model::WsServerMessage error_message(std::string text) {
  return model::WsServerMessage(model::ws_server::Error{std::move(text)});
}

// Every frame queued so far on a connection.
std::vector<std::string> drain(FrameReceiver& receiver) {
  // The loop stops on an empty queue and on an ended one alike, so a test that must tell the two
  // apart calls pop itself.
  std::vector<std::string> frames;
  OutboundFrame frame;
  while (receiver.pop(frame) == FrameQueue::Pop::frame) frames.emplace_back(frame->text());
  return frames;
}

// The texts of error frames, in their order.
std::vector<std::string> messages_of(const std::vector<std::string>& frames) {
  std::vector<std::string> texts;
  for (const auto& frame : frames) {
    // The parsed document is a temporary that is gone after this statement; plain auto copies the
    // string out of it, where a reference would be left dangling.
    const auto text = boost::json::parse(frame).at("data").at("message").as_string();
    texts.emplace_back(text.data(), text.size());
  }
  return texts;
}

// The broker's lists of ids are compared after sorting, so the tests don't depend on the order in
// which it keeps them.
std::vector<std::string> sorted(std::vector<std::string> ids) {
  std::ranges::sort(ids);
  return ids;
}

TEST(BrokerDelivery, SendToUserReachesEveryConnectionOfThatUserOnly) {
  ConnectionBroker broker;
  auto first = broker.add_connection("alice");
  auto second = broker.add_connection("alice");
  auto other = broker.add_connection("bob");

  // The frames are drained right after the calls, with no wait_for_delivery, so this test also
  // relies on a default-built broker finishing delivery before it returns.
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
  // Both queues hold a pointer to the same frame object, which shows that the message was not
  // encoded again or copied for the second receiver.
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

// A full queue ends that connection alone (its writer closes it, and the client reads again what
// it missed), with one line of the log.
TEST(BrokerDelivery, FullQueueEndsOnlyThatConnectionAndLogsOneLine) {
  ConnectionBroker broker;
  auto stalled = broker.add_connection("alice");
  auto healthy = broker.add_connection("alice");
  // Marking the client behind brings in the tight bound, FrameQueue::capacity. Without it the
  // queue would go on accepting frames up to the burst bound and the next send would not overflow.
  stalled.receiver.client_behind(true);
  for (std::size_t i = 0; i < FrameQueue::capacity; ++i) stalled.sender.send(error_message("fill"));
  // Empties the healthy queue, so that the one frame counted below can be no other than the
  // overflowing message.
  drain(healthy.receiver);

  testing::internal::CaptureStderr();
  broker.send_to_user("alice", error_message("overflow"));
  const std::string log = testing::internal::GetCapturedStderr();

  EXPECT_EQ(log, "ws send queue full; closing the stalled connection (it reconnects and reads what it missed)\n");
  EXPECT_EQ(drain(healthy.receiver).size(), 1u);
  OutboundFrame frame;
  // The frames that filled the queue are not handed out first: the overflow discards them, and the
  // writer sees the end at its next pop.
  EXPECT_EQ(stalled.receiver.pop(frame), FrameQueue::Pop::ended);
  EXPECT_TRUE(stalled.receiver.overflowed());
  EXPECT_FALSE(healthy.receiver.overflowed());

  // The stalled queue is closed by now, no longer full, so a further send is dropped without a
  // second line in the log.
  testing::internal::CaptureStderr();
  broker.send_to_user("alice", error_message("later"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "once per connection";
  EXPECT_EQ(drain(healthy.receiver).size(), 1u);
}

TEST(BrokerDelivery, QueueClosedByItsWriterDropsSilently) {
  ConnectionBroker broker;
  auto connection = broker.add_connection("alice");
  { FrameReceiver gone = std::move(connection.receiver); }

  // The receiver was moved into a local that has already been destroyed, which closed the queue
  // from the reading side. Sends that come after a writer has left are an ordinary race, so they
  // must not be logged as a full queue.
  testing::internal::CaptureStderr();
  connection.sender.send(error_message("late"));
  broker.send_to_user("alice", error_message("late"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(BrokerDelivery, WriterDrainsQueuedFramesThenSeesTheEndWhenEverySenderIsGone) {
  // Lives outside the block so that the receiver and one sender outlast the broker, which goes
  // away with its own hold on the queue.
  std::optional<NewConnection> connection;
  {
    ConnectionBroker broker;
    connection.emplace(broker.add_connection("alice"));
    connection->sender.send(error_message("one"));
    ASSERT_TRUE(broker.remove_connection("alice", connection->sender));
  }
  FrameReceiver receiver = std::move(connection->receiver);
  // The receiver has been moved out first and survives this; the reset destroys the last sender.
  // The queue then still gives out "one" before it reports the end.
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

  // Unlike the loss of the last sender, which lets queued frames out first, this call throws away
  // what is queued. The second call shows that an unknown user is simply passed over.
  broker.close_user_connections("alice");
  broker.close_user_connections("nobody");

  for (auto* connection : {&first, &second}) {
    OutboundFrame frame;
    EXPECT_EQ(connection->receiver.pop(frame), FrameQueue::Pop::ended);  // the queued frame is dropped
    // The sender is still held here, but a send on a closed queue must not bring the queue back to
    // life.
    connection->sender.send(error_message("after"));
    EXPECT_EQ(connection->receiver.pop(frame), FrameQueue::Pop::ended);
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

  // The result converts to bool as "this was the user's last connection", so removing one of two
  // gives false and leaves presence and activity alone.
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
  // Even a disconnection recorded a moment ago does not fall within a window of zero length.
  EXPECT_FALSE(broker.disconnected_within("alice", 0s));
  // With the user already gone, a repeated removal must not report a last connection again, or the
  // caller would handle the same departure twice.
  EXPECT_FALSE(broker.remove_connection("alice", second.sender));
}

TEST(BrokerConnections, ReconnectionResetsPresenceAndForgetsTheDisconnection) {
  ConnectionBroker broker;
  auto first = broker.add_connection("alice");
  // Offline can be chosen while connected. The choice goes with the last connection, so the new
  // one below starts as online.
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
  // A generation names one disconnection, so work put off until after it can ask whether it still
  // applies. The earlier one stops being current as soon as alice connects again, and stays so
  // after she leaves a second time, when the later generation takes over.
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
  // Bob stays in the list although his status is offline: the list goes by open connections, not
  // by the status shown.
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

// The snapshot reads go through the registry one part at a time; they must give what reading each
// user on his own gives, in the order of the list, across every part.
TEST(BrokerConnections, PresencesAndActivitiesOfAListMatchEachUsersOwnReadInListOrder) {
  ConnectionBroker broker;
  std::vector<NewConnection> connections;
  std::vector<std::string> listed;
  // The remainders mix the cases. User 0 never connects, user 12 is away with an activity, and
  // user 20 appears offline while holding one. User 15 is set offline and then away, so the later
  // call decides.
  for (int i = 0; i < 200; ++i) {
    const std::string user = "user" + std::to_string(i);
    listed.push_back(user);
    if (i % 7 == 0) continue;  // never connected
    connections.push_back(broker.add_connection(user));
    if (i % 5 == 0) broker.set_presence(user, PresenceStatus::offline);  // appears offline
    if (i % 3 == 0) broker.set_presence(user, PresenceStatus::away);
    if (i % 4 == 0) broker.set_activity(activity(user, "Game " + std::to_string(i)));
  }
  listed.push_back("user3");  // a repeated name is answered twice, as a loop over the list would
  // Reversing makes the asked order differ from the order of connecting, so a result in the
  // registry's own order would fail.
  std::ranges::reverse(listed);

  std::vector<model::UserPresence> expected_presences;
  std::vector<std::string> expected_activities;
  for (const auto& user : listed) {
    // A user who appears offline is left out together with his activity: for user 20 neither the
    // status nor "Game 20" may be given away.
    if (broker.get_presence(user) == PresenceStatus::offline) continue;
    expected_presences.push_back({user, broker.get_presence(user)});
    if (auto held = broker.get_activity(user)) expected_activities.push_back(held->name);
  }
  // Guards the comparison below against passing on nearly empty lists.
  ASSERT_GT(expected_activities.size(), 10u);

  const auto snapshot = broker.statuses_of(listed);
  EXPECT_EQ(snapshot.presences, expected_presences);
  std::vector<std::string> activities;
  for (const auto& held : snapshot.activities) activities.push_back(held.name);
  EXPECT_EQ(activities, expected_activities);
  const auto nobody = broker.statuses_of({});
  EXPECT_TRUE(nobody.presences.empty());
  EXPECT_TRUE(nobody.activities.empty());
}

TEST(BrokerConnections, ActivityIsKeptUnderItsUserAndClearedOnce) {
  ConnectionBroker broker;
  auto alice = broker.add_connection("alice");
  broker.set_activity(activity("alice", "Chess"));
  // A second activity replaces the first one, since a user holds one at a time under the id in the
  // record.
  broker.set_activity(activity("alice", "Go"));
  ASSERT_TRUE(broker.get_activity("alice").has_value());
  EXPECT_EQ(broker.get_activity("alice")->name, "Go");
  // The result says whether there was something to clear, so a caller can announce the change
  // once.
  EXPECT_TRUE(broker.clear_activity("alice"));
  EXPECT_FALSE(broker.clear_activity("alice"));
  EXPECT_FALSE(broker.get_activity("alice").has_value());
}

TEST(BrokerSubscriptions, BothSidesChangeTogetherAndEmptySetsDisappear) {
  ConnectionBroker broker;
  // Nobody is connected in this test: subscriptions are kept apart from connections. The repeated
  // call must leave a single entry on both sides.
  broker.subscribe("c1", "alice");
  broker.subscribe("c1", "alice");
  broker.subscribe("c2", "alice");
  broker.subscribe("c1", "bob");
  EXPECT_EQ(sorted(broker.get_channel_subscribers("c1")), (std::vector<std::string>{"alice", "bob"}));
  EXPECT_EQ(sorted(broker.get_user_subscriptions("alice")), (std::vector<std::string>{"c1", "c2"}));

  broker.unsubscribe("c2", "alice");
  // Unsubscribing again, or from a channel nobody joined, changes nothing.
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

  // Alice must vanish from the sets of her channels and servers as well as from her own lists. Bob
  // keeps his places, while s2, where she was the only member, is left empty.
  broker.unsubscribe_all_for_user("alice");

  EXPECT_TRUE(broker.get_user_subscriptions("alice").empty());
  EXPECT_TRUE(broker.get_user_server_memberships("alice").empty());
  EXPECT_EQ(broker.get_channel_subscribers("c1"), std::vector<std::string>{"bob"});
  EXPECT_EQ(broker.get_channel_subscribers("c2"), std::vector<std::string>{"bob"});
  EXPECT_EQ(broker.get_server_members("s1"), std::vector<std::string>{"bob"});
  EXPECT_TRUE(broker.get_server_members("s2").empty());
}

// A connection that starts while another task removes the user's last one must never leave him
// connected without presence, or with a recorded disconnection. Each of the two holds the user's
// whole state under one lock, so they pass each other in one of two orders; both are run, with a
// delivery to him in between.
TEST(BrokerConcurrency, ConnectingWhileTheLastConnectionEndsKeepsTheUserStateWhole) {
  for (const bool removal_first : {true, false}) {
    SCOPED_TRACE(removal_first ? "the last connection ends first" : "the new connection starts first");
    ConnectionBroker broker;
    auto old_connection = broker.add_connection("alice");
    std::optional<NewConnection> new_connection;
    if (!removal_first) new_connection = broker.add_connection("alice");
    // If the new connection is already there, the old one is not the last and the result is false;
    // otherwise it is true.
    EXPECT_EQ(bool(broker.remove_connection("alice", old_connection.sender)), removal_first);
    // When the removal came first, this message finds no connection at all and must not create any
    // state that the next connection would inherit.
    broker.send_to_user("alice", error_message("x"));
    if (removal_first) new_connection = broker.add_connection("alice");
    ASSERT_TRUE(broker.is_connected("alice"));
    ASSERT_EQ(broker.get_presence("alice"), PresenceStatus::online);
    // In one order the new connection has to erase the recorded disconnection; in the other none
    // may have been recorded. The window of an hour is far longer than the test runs, so any
    // record left behind would be seen.
    ASSERT_FALSE(broker.disconnected_within("alice", 1h));
    ASSERT_TRUE(broker.remove_connection("alice", new_connection->sender));
  }
}

// Counts the two kinds of wake-up apart. Plain integers are enough, because the tests that use it
// push and pop on one thread.
class CountingWaker final : public QueueWaker {
 public:
  void wake() override { ++wakes; }
  void wake_later() override { ++later; }
  int wakes = 0;
  int later = 0;
};

TEST(FrameQueueWaking, FramesThatMayWaitTellTheWriterToComeLaterUntilOneMayNot) {
  const auto status = [] { return encode_text_frame("presence", Urgency::may_wait); };
  FrameQueue queue;
  CountingWaker waker;
  std::vector<OutboundFrame> taken;
  // Finding the queue empty arms the waker. Until the next arming there is at most one call to
  // come later and one to come now: the first status gives the former, "message" gives the latter,
  // and the frames after it give neither.
  ASSERT_EQ(queue.pop_batch(taken, 256, &waker), FrameQueue::Pop::empty);
  queue.push(status());
  queue.push(status());
  EXPECT_EQ(waker.later, 1);
  EXPECT_EQ(waker.wakes, 0);
  queue.push(encode_text_frame("message"));
  EXPECT_EQ(waker.wakes, 1);
  queue.push(encode_text_frame("another"));  // woken already
  queue.push(status());
  EXPECT_EQ(waker.wakes, 1);
  EXPECT_EQ(waker.later, 1);
  ASSERT_EQ(queue.pop_batch(taken, 256, &waker), FrameQueue::Pop::frame);
  std::vector<std::string> texts;
  for (const auto& frame : taken) texts.emplace_back(frame->text());
  // Urgency decides when the writer comes, not what it reads first: the statuses pushed before
  // "message" still come out before it.
  EXPECT_EQ(texts, (std::vector<std::string>{"presence", "presence", "message", "another", "presence"}));

  // Waiting again, the writer is told again; and a pile of frames that may wait wakes it at once
  // long before the queue is full.
  taken.clear();
  ASSERT_EQ(queue.pop_batch(taken, 256, &waker), FrameQueue::Pop::empty);
  // The first status asks the writer to come later, which makes 2 in all. Somewhere within the 100
  // the pile grows large enough to wake him at once, also making 2, and the frames after that are
  // silent.
  for (int i = 0; i < 100; ++i) queue.push(status());
  EXPECT_EQ(waker.later, 2);
  EXPECT_EQ(waker.wakes, 2);
  EXPECT_EQ(queue.size(), 100u);
}

TEST(FrameQueueWaking, AnArmedWriterIsWokenOnceByTheNextFrame) {
  FrameQueue queue;
  CountingWaker waker;
  OutboundFrame frame;
  EXPECT_EQ(queue.pop(frame, &waker), FrameQueue::Pop::empty);
  queue.push(encode_text_frame("a"));
  // The first push used up the arming, so the second finds a writer who is already on his way and
  // does not wake him again.
  queue.push(encode_text_frame("b"));
  EXPECT_EQ(waker.wakes, 1);

  EXPECT_EQ(queue.pop(frame, &waker), FrameQueue::Pop::frame);
  EXPECT_EQ(frame->text(), "a");
  EXPECT_EQ(queue.pop(frame, &waker), FrameQueue::Pop::frame);
  EXPECT_EQ(queue.pop(frame, &waker), FrameQueue::Pop::empty);
  // The pop before this armed the waker; disarming takes it back, so the frame "c" is queued
  // without a call. A writer that goes away needs this, as the queue holds a plain pointer to its
  // waker.
  queue.disarm();
  queue.push(encode_text_frame("c"));
  EXPECT_EQ(waker.wakes, 1);

  EXPECT_EQ(queue.pop(frame), FrameQueue::Pop::frame);
  EXPECT_EQ(queue.pop(frame, &waker), FrameQueue::Pop::empty);
  // The end has to wake an armed writer just as a frame does, or he would wait for ever on a queue
  // that nobody can fill.
  queue.end_of_senders();
  EXPECT_EQ(waker.wakes, 2);
  EXPECT_EQ(queue.pop(frame), FrameQueue::Pop::ended);
}

TEST(FrameQueueWaking, AWaitingWriterIsWokenWhenTheServerEndsTheConnection) {
  FrameQueue queue;
  CountingWaker waker;
  OutboundFrame frame;
  EXPECT_EQ(queue.pop(frame, &waker), FrameQueue::Pop::empty);
  // The server's own end of a connection takes the same road: it wakes the writer, who then finds
  // the queue ended, and later pushes are answered with closed.
  queue.end_connection();
  EXPECT_EQ(waker.wakes, 1);
  EXPECT_EQ(queue.pop(frame, &waker), FrameQueue::Pop::ended);
  EXPECT_EQ(queue.push(encode_text_frame("late")), SendOutcome::closed);
}

TEST(FrameQueueWaking, KeepsOrderAcrossGrowthUpToItsCapacity) {
  FrameQueue queue;
  OutboundFrame frame;
  int next_in = 0;
  int next_out = 0;
  // Each burst leaves one more frame behind, except the third. After 3 in and 2 out 1 is left,
  // after 10 and 9 there are 2, after 1 and 0 there are 3, and after 40 and 39 there are 4, which
  // the loop below collects.
  for (int burst : {3, 10, 1, 40}) {  // grows while its head is mid-ring
    for (int i = 0; i < burst; ++i) queue.push(encode_text_frame(std::to_string(next_in++)));
    for (int i = 0; i < burst - 1; ++i) {
      ASSERT_EQ(queue.pop(frame), FrameQueue::Pop::frame);
      ASSERT_EQ(frame->text(), std::to_string(next_out++));
    }
  }
  while (queue.pop(frame) == FrameQueue::Pop::frame) ASSERT_EQ(frame->text(), std::to_string(next_out++));
  EXPECT_EQ(next_out, next_in);
  // Filling to capacity and emptying three times shows that the room is given back in full and
  // that the order holds each time the ring is used anew.
  for (int round = 0; round < 3; ++round) {
    for (std::size_t i = 0; i < FrameQueue::capacity; ++i) {
      ASSERT_EQ(queue.push(encode_text_frame(std::to_string(i))), SendOutcome::queued);
    }
    for (std::size_t i = 0; i < FrameQueue::capacity; ++i) {
      ASSERT_EQ(queue.pop(frame), FrameQueue::Pop::frame);
      ASSERT_EQ(frame->text(), std::to_string(i));
    }
  }
  EXPECT_FALSE(queue.overflowed());
}

// The first frame that finds the queue full ends the connection, once: what is queued goes and
// later frames are refused.
TEST(FrameQueueWaking, AnOverflowEndsTheConnectionOnce) {
  FrameQueue queue;
  OutboundFrame frame;
  // Needed for the loop below to reach the bound exactly: the frame after the last one that fits
  // is the one refused.
  queue.client_behind(true);
  for (std::size_t i = 0; i < FrameQueue::capacity; ++i) ASSERT_EQ(queue.push(encode_text_frame("x")), SendOutcome::queued);
  EXPECT_EQ(queue.push(encode_text_frame("over")), SendOutcome::full);
  EXPECT_TRUE(queue.overflowed());
  EXPECT_EQ(queue.pop(frame), FrameQueue::Pop::ended);
  EXPECT_EQ(queue.push(encode_text_frame("late")), SendOutcome::closed);
}

// The bound is the tight one only while the client is behind: a backlog the server has not written
// out yet, with a client that takes what it is sent, may grow to the burst bound and drains in
// order; marking its client behind with more than the tight bound queued ends it at once.
TEST(FrameQueueBound, TheServersOwnBacklogMayBurstWhileABehindClientGetsTheTightBound) {
  struct Case {
    std::size_t queued_before_behind;  // frames queued before the client is marked behind (none: never)
    std::size_t pushed;                // frames pushed in all
    std::size_t first_refused;         // the push that found the queue full (pushed: none)
  };
  constexpr std::size_t tight = FrameQueue::capacity;
  constexpr std::size_t burst = FrameQueue::burst_capacity;
  // No push index reaches this value, so in these rows the client is not marked behind.
  constexpr std::size_t never = SIZE_MAX;
  const Case cases[] = {
      {never, burst, burst},            // a burst fits whole
      {never, burst + 1, burst},        // past the burst bound it overflows all the same
      {0, tight + 1, tight},            // behind from the start
      {tight / 2, tight + 1, tight},    // behind midway
      {tight - 1, tight + 1, tight},
  };
  for (const auto& c : cases) {
    FrameQueue queue;
    // Equal to the number pushed means that nothing was refused. The loop stops at the first
    // refusal, so later pushes, which would be answered with closed, don't disturb the result.
    std::size_t refused = c.pushed;
    for (std::size_t i = 0; i < c.pushed && refused == c.pushed; ++i) {
      // The mark is set just before push number i, when exactly i frames are queued. In the row
      // with tight / 2 that is still within the bound, so the call returns false, and pushes go on
      // until the one with index tight is refused.
      if (i == c.queued_before_behind) {
        EXPECT_FALSE(queue.client_behind(true));
      }
      if (queue.push(encode_text_frame(std::to_string(i))) == SendOutcome::full) refused = i;
    }
    EXPECT_EQ(refused, c.first_refused) << c.queued_before_behind << " " << c.pushed;
    EXPECT_EQ(queue.overflowed(), refused != c.pushed);
    // An overflowed queue has thrown its frames away, so the order can be checked just for the
    // rows that fitted whole.
    if (refused != c.pushed) continue;
    std::vector<OutboundFrame> drained;
    // Each call adds to the vector instead of replacing what is there, so the loop gathers a
    // backlog larger than one batch.
    while (queue.pop_batch(drained, FrameQueue::capacity) == FrameQueue::Pop::frame) {}
    ASSERT_EQ(drained.size(), c.pushed);
    for (std::size_t i = 0; i < drained.size(); ++i) ASSERT_EQ(drained[i]->text(), std::to_string(i));
  }

  FrameQueue queue;
  for (std::size_t i = 0; i < tight + 10; ++i) ASSERT_EQ(queue.push(encode_text_frame("x")), SendOutcome::queued);
  // True means that this very call ended the connection: 10 frames more than the tight bound
  // allows are queued. Asked again on the ended queue, it returns false, so the caller acts on the
  // end once.
  EXPECT_TRUE(queue.client_behind(true)) << "behind with more than the tight bound queued";
  OutboundFrame frame;
  EXPECT_EQ(queue.pop(frame), FrameQueue::Pop::ended);
  EXPECT_TRUE(queue.overflowed());
  EXPECT_FALSE(queue.client_behind(true)) << "once";

  FrameQueue caught_up;
  caught_up.client_behind(true);
  // The mark can be taken back while the queue is within its bound, and the wider bound applies
  // again from the next push.
  caught_up.client_behind(false);
  for (std::size_t i = 0; i < tight + 10; ++i) ASSERT_EQ(caught_up.push(encode_text_frame("x")), SendOutcome::queued);
  EXPECT_FALSE(caught_up.overflowed()) << "a client that caught up has the burst bound again";
}


// Every delivery for one user goes through his lane, so with worker threads a connection still gets
// its frames in the order the calls were made, whichever call made them.
TEST(BrokerLanes, OneCallersFramesKeepTheirOrderOnEveryConnectionWhateverCallSentThem) {
  ConnectionBroker broker(3);
  std::vector<std::string> users;
  std::vector<NewConnection> connections;
  for (int i = 0; i < 40; ++i) {  // enough users to spread over every lane
    users.push_back("user" + std::to_string(i));
    connections.push_back(broker.add_connection(users.back()));
    broker.subscribe("general", users.back());
    broker.subscribe_server("s1", users.back());
  }
  for (int round = 0; round < 5; ++round) {
    // Labels a frame with its round and step, so "2.3" is the fourth kind of call in the third
    // round.
    const auto text = [&](int step) { return std::to_string(round) + "." + std::to_string(step); };
    broker.broadcast_to_channel("general", error_message(text(0)));
    for (std::size_t i = 0; i < users.size(); ++i) {
      broker.send_to_user(users[i], error_message(text(1)));
      connections[i].sender.send(error_message(text(2)));
      // The connection named here can take the frame, so the user gets it once, between the frames
      // of the calls around it.
      broker.send_to_connection_or_user(connections[i].sender, users[i], error_message(text(3)));
    }
    broker.send_frame_to_users(users, serialize_frame(error_message(text(4))));
    broker.broadcast_to_server("s1", error_message(text(5)));
  }
  // The workers push on their own threads, so without this barrier the queues could be read before
  // the last frames are in them.
  broker.wait_for_delivery();

  std::vector<std::string> expected;
  for (int round = 0; round < 5; ++round) {
    // Each connection is owed the same 30 frames, 6 steps in each of 5 rounds. Steps 1 to 3 are
    // sent user by user, yet on any one connection they still follow step 0 and come before step
    // 4.
    for (int step = 0; step < 6; ++step) {
      expected.push_back(R"({"type":"error","data":{"message":")" + std::to_string(round) + "." + std::to_string(step) +
                         "\"}}");
    }
  }
  for (std::size_t i = 0; i < connections.size(); ++i) EXPECT_EQ(drain(connections[i].receiver), expected) << users[i];
}

// Broadcasters on several threads at once: nothing is lost or doubled, and each broadcaster's
// frames arrive in its own order on every connection.
TEST(BrokerLanes, ConcurrentBroadcastsArriveWholeAndInEachSendersOrder) {
  ConnectionBroker broker(4);
  constexpr int senders = 4;
  constexpr int per_sender = 60;  // all of them fit in one queue
  std::vector<NewConnection> connections;
  for (int i = 0; i < 24; ++i) {
    connections.push_back(broker.add_connection("user" + std::to_string(i)));
    broker.subscribe("general", "user" + std::to_string(i));
  }
  std::vector<std::thread> broadcasters;
  for (int s = 0; s < senders; ++s) {
    // The sender's number is captured by value, because the loop changes its variable while the
    // thread is already running.
    broadcasters.emplace_back([&, s] {
      for (int n = 0; n < per_sender; ++n) {
        broker.broadcast_to_channel("general", error_message(std::to_string(s) + ":" + std::to_string(n)));
      }
    });
  }
  for (auto& broadcaster : broadcasters) broadcaster.join();
  broker.wait_for_delivery();

  for (std::size_t i = 0; i < connections.size(); ++i) {
    // Holds the next number due from each sender. Frames of different senders may mix freely, but
    // a gap, a repeat or a swap within one sender's frames fails the assertion below at the first
    // wrong number.
    std::vector<int> next(senders, 0);
    for (const auto& text : drain(connections[i].receiver)) {
      const auto value = boost::json::parse(text).at("data").at("message").as_string();
      const std::string message(value.data(), value.size());
      const int s = std::stoi(message.substr(0, message.find(':')));
      ASSERT_EQ(std::stoi(message.substr(message.find(':') + 1)), next[s]) << "connection " << i << " sender " << s;
      ++next[s];
    }
    // Catches frames missing from the end, which the check in the loop cannot notice: each of the
    // 4 senders must have reached 60.
    EXPECT_EQ(next, std::vector<int>(senders, per_sender)) << "connection " << i;
  }
}

// A connection that stops reading keeps what fits in its queue, and every further copy is dropped
// with one log line each, while the other connections get everything.
TEST(BrokerLanes, AStalledConnectionIsEndedAtItsBoundWhileOthersKeepReceiving) {
  ConnectionBroker broker(2);
  auto stalled = broker.add_connection("stalled");
  auto reader = broker.add_connection("reader");
  // The mark goes on the stalled connection alone, so the two queues fed by the same broadcasts
  // have different bounds.
  stalled.receiver.client_behind(true);
  broker.subscribe("general", "stalled");
  broker.subscribe("general", "reader");
  constexpr std::size_t sent = FrameQueue::capacity + 40;
  std::vector<std::string> read;

  testing::internal::CaptureStderr();
  for (std::size_t n = 0; n < sent; ++n) {
    broker.broadcast_to_channel("general", error_message(std::to_string(n)));
    // The reader is emptied after every 100 broadcasts, as a client that keeps up would be. The
    // barrier comes first so that frames still with the workers are not left for a later turn.
    if (n % 100 == 99) {
      broker.wait_for_delivery();
      for (auto& text : drain(reader.receiver)) read.push_back(std::move(text));
    }
  }
  broker.wait_for_delivery();
  const std::string log = testing::internal::GetCapturedStderr();
  for (auto& text : drain(reader.receiver)) read.push_back(std::move(text));

  EXPECT_EQ(read.size(), sent);
  OutboundFrame frame;
  EXPECT_EQ(stalled.receiver.pop(frame), FrameQueue::Pop::ended) << "ended at its bound, not fed a gap";
  EXPECT_TRUE(stalled.receiver.overflowed());
  // Forty copies lie past the bound, but the first of them closes the queue and the rest meet a
  // closed one, so a single line is expected.
  std::size_t lines = 0;
  for (auto at = log.find("ws send queue full"); at != std::string::npos; at = log.find("ws send queue full", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 1u);
}

TEST(BrokerLanes, ADirectAnswerFallsBackToTheUsersOtherConnectionsWhenItsQueueIsFull) {
  // Zero workers deliver within the call, two deliver through the lanes; falling back has to work
  // the same on both roads.
  for (const unsigned workers : {0u, 2u}) {
    ConnectionBroker broker(workers);
    auto full = broker.add_connection("alice");
    auto other = broker.add_connection("alice");
    full.receiver.client_behind(true);
    // Brings the queue exactly to its tight bound, so the direct answer is the first frame it
    // refuses.
    for (std::size_t i = 0; i < FrameQueue::capacity; ++i) full.sender.send(error_message("fill"));
    broker.wait_for_delivery();
    drain(other.receiver);

    // The overflow writes its line to the log; capturing it just keeps it out of the test's
    // output.
    testing::internal::CaptureStderr();
    broker.send_to_connection_or_user(full.sender, "alice", error_message("answer"));
    // This connection accepts the frame, so there is no falling back. The two frames expected
    // below are the answer that was passed on and this one, each delivered once.
    broker.send_to_connection_or_user(other.sender, "alice", error_message("only here"));
    broker.wait_for_delivery();
    testing::internal::GetCapturedStderr();

    const auto got = drain(other.receiver);
    ASSERT_EQ(got.size(), 2u) << workers << " workers";
    EXPECT_NE(got[0].find("answer"), std::string::npos);
    EXPECT_NE(got[1].find("only here"), std::string::npos);
  }
}

// Stands for a connection's writer on one of a few I/O threads (its place): counts how it was told
// of new frames, and whether that came in a job handed to a writer of another place.
class GroupedWaker final : public QueueWaker, public BatchedWaker, public std::enable_shared_from_this<GroupedWaker> {
 public:
  GroupedWaker(std::atomic<int>& hand_overs, int place) : hand_overs_(hand_overs), place_(place) {}
  void wake() override {
    // While a worker passes over its connections, a batch is current on its thread and gathers the
    // writers to be woken. The batch keeps a shared pointer, so this waker has to be owned by one
    // too. A wake outside a batch is counted as a failure for the test to see.
    if (auto* batch = WakeBatch::current()) {
      batch->defer(shared_from_this());
    } else {
      ++unbatched;
    }
  }
  void wake_now() override {
    ++woken;
    // The job runs at the place of the writer that received it; a writer of another place being
    // woken there means that the batch mixed places in one group.
    if (running_place != place()) ++elsewhere;
  }
  void run_nearby(std::move_only_function<void()> job) override {
    // One call here stands for one job handed to an I/O thread, so this counts groups, not
    // writers. The job runs at once on the calling worker, with the place noted around it.
    ++hand_overs_;
    running_place = place();
    job();
    running_place = nullptr;
  }
  // The address is what identifies a place, since places are compared as pointers; the numbers in
  // the array don't matter.
  const void* place() const override { return &places[place_]; }
  std::atomic<int> woken = 0;
  std::atomic<int> unbatched = 0;
  std::atomic<int> elsewhere = 0;

 private:
  static inline const int places[3] = {0, 1, 2};
  // One for each thread, because two workers can be running jobs at the same time and would
  // otherwise overwrite each other's place.
  static inline thread_local const void* running_place = nullptr;
  std::atomic<int>& hand_overs_;
  const int place_;
};

TEST(BrokerLanes, APassOverManyConnectionsHandsTheirWritersOverInGroupsOfOnePlace) {
  for (const int places : {1, 3}) {
    SCOPED_TRACE(std::to_string(places) + " places");
    constexpr unsigned workers = 2;
    ConnectionBroker broker(workers);
    std::atomic<int> hand_overs = 0;
    std::vector<std::string> users;
    std::vector<NewConnection> connections;
    std::vector<std::shared_ptr<GroupedWaker>> wakers;
    for (int i = 0; i < 300; ++i) {
      users.push_back("user" + std::to_string(i));
      connections.push_back(broker.add_connection(users.back()));
      broker.subscribe("general", users.back());
      // The writers are dealt out over the places in turn: with 3 places, users 0, 3 and 6 share
      // the first one.
      wakers.push_back(std::make_shared<GroupedWaker>(hand_overs, i % places));
      std::vector<OutboundFrame> none;
      // Arms each writer on its empty queue. The queue keeps the bare pointer, so the vector of
      // wakers is what holds them alive.
      ASSERT_EQ(connections.back().receiver.pop_batch(none, 8, wakers.back().get()), FrameQueue::Pop::empty);
    }
    broker.broadcast_to_channel("general", error_message("hello"));
    // The first barrier may share the broadcast's pass; the second runs after that pass has ended.
    broker.wait_for_delivery();
    broker.wait_for_delivery();

    for (std::size_t i = 0; i < wakers.size(); ++i) {
      EXPECT_EQ(wakers[i]->woken, 1) << users[i];
      EXPECT_EQ(wakers[i]->unbatched, 0) << users[i];
      EXPECT_EQ(wakers[i]->elsewhere, 0) << users[i];
      EXPECT_EQ(drain(connections[i].receiver).size(), 1u) << users[i];
    }
    // Full groups, and at most one part-filled group per worker and place.
    EXPECT_GE(hand_overs, static_cast<int>(users.size() / WakeBatch::group_size));
    // With 2 workers and 3 places the upper bound leaves room for 6 part-filled groups beyond the
    // full ones, whereas waking each writer by a job of its own would take 300.
    EXPECT_LE(hand_overs, static_cast<int>(users.size() / WakeBatch::group_size + workers * places));
  }
}

// Stands for a writer that may be told to come later; counts its wake-ups.
class LaterWaker final : public QueueWaker, public BatchedWaker, public std::enable_shared_from_this<LaterWaker> {
 public:
  // Takes a current batch for granted, so this waker fits just those tests whose pushes all happen
  // in a worker's pass.
  void wake() override { WakeBatch::current()->defer(shared_from_this()); }
  void wake_later() override { WakeBatch::current()->defer_later(shared_from_this()); }
  void wake_now() override { ++woken; }
  void run_nearby(std::move_only_function<void()> job) override { job(); }
  std::atomic<int> woken = 0;
};

TEST(BrokerLanes, PresenceChangesWaitForTheBatchingWindowOrForAFrameThatMayNot) {
  const auto presence = [](std::string user) {
    return model::WsServerMessage(model::ws_server::PresenceUpdate{{std::move(user), PresenceStatus::online}});
  };
  // Reads an empty queue so that the waker is armed, and reports whether it really was empty;
  // nothing is put into the local vector.
  const auto arm = [](NewConnection& connection, LaterWaker& waker) {
    std::vector<OutboundFrame> none;
    return connection.receiver.pop_batch(none, 8, &waker) == FrameQueue::Pop::empty;
  };
  {
    // A window of one hour cannot run out during the test, so a wake-up seen here must come from
    // the news and not from the clock.
    ConnectionBroker broker(2, 1h);
    auto alice = broker.add_connection("alice");
    broker.subscribe("general", "alice");
    auto waker = std::make_shared<LaterWaker>();
    ASSERT_TRUE(arm(alice, *waker));
    broker.send_frame_to_users({"alice"}, serialize_frame(presence("bob")));
    broker.send_to_user("alice", presence("carol"));
    broker.wait_for_delivery();
    broker.wait_for_delivery();
    // Both statuses have been delivered to the queue by now, one by a frame for a list of users
    // and one by a direct send, and neither has woken the writer.
    EXPECT_EQ(waker->woken, 0);
    broker.broadcast_to_channel("general", error_message("news"));
    broker.wait_for_delivery();
    broker.wait_for_delivery();
    EXPECT_EQ(waker->woken, 1);
    // The news did not overtake the statuses that were waiting: one wake-up brings all three
    // frames, in the order of the calls.
    const auto got = drain(alice.receiver);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_NE(got[0].find("bob"), std::string::npos);
    EXPECT_NE(got[1].find("carol"), std::string::npos);
    EXPECT_NE(got[2].find("news"), std::string::npos);
  }
  {
    // Here nothing urgent follows, so the end of the short window is the only thing that can wake
    // the writers.
    ConnectionBroker broker(2, 20ms);
    std::vector<NewConnection> connections;
    std::vector<std::shared_ptr<LaterWaker>> wakers;
    std::vector<std::string> users;
    for (int i = 0; i < 50; ++i) {
      users.push_back("user" + std::to_string(i));
      connections.push_back(broker.add_connection(users.back()));
      wakers.push_back(std::make_shared<LaterWaker>());
      ASSERT_TRUE(arm(connections.back(), *wakers.back()));
    }
    for (int i = 0; i < 5; ++i) broker.send_frame_to_users(users, serialize_frame(presence("p" + std::to_string(i))));
    // Bounds the polling, so that a wake-up that never comes fails the test instead of hanging it.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    const auto all_woken = [&] { return std::ranges::all_of(wakers, [](const auto& w) { return w->woken > 0; }); };
    while (!all_woken() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(all_woken());
    for (std::size_t i = 0; i < connections.size(); ++i) {
      EXPECT_EQ(wakers[i]->woken, 1) << users[i];  // once for all five
      // The writers don't read until now, so none was armed a second time, and the five frames
      // have gathered in each queue.
      EXPECT_EQ(drain(connections[i].receiver).size(), 5u) << users[i];
    }
  }
}

// Status changes, of which a crowd can send many to everyone, wait for company; what a person sent or
// asked for goes at once, and so does the snapshot of who is in voice.
TEST(BrokerLanes, OnlyStatusAndVoiceStateChangesMayWait) {
  model::VoiceState state;
  state.user_id = "bob";
  state.channel_id = "voice";
  state.server_id = "s1";
  // The bulk snapshot holds the same voice state as the single update, yet goes at once: the kind
  // of message decides, not its content.
  const std::pair<model::WsServerMessage, bool> cases[] = {
      {model::ws_server::PresenceUpdate{{"bob", PresenceStatus::online}}, true},
      {model::ws_server::ActivityUpdate{activity("bob", "Chess")}, true},
      {model::ws_server::ActivityClear{"bob"}, true},
      {model::ws_server::VoiceStateUpdate{state}, true},
      {model::ws_server::VoiceStateRemove{"bob", "voice"}, true},
      {model::ws_server::VoiceStatesBulk{{state}}, false},
      {model::ws_server::VoiceToken{"token", "wss://media", "key", std::nullopt}, false},
      {model::ws_server::NewMessage{}, false},
      {error_message("refused"), false},
  };
  for (const auto& [message, may_wait] : cases) {
    // The urgency is fixed when the message is serialised and travels with the frame, so each
    // queue can read it without knowing the message.
    const auto frame = serialize_frame(message);
    EXPECT_EQ(frame->may_wait(), may_wait) << frame->text();
  }
}

TEST(BrokerCommitOrder, BroadcastsGoOutInTicketOrderWhateverOrderTheyAreGiven) {
  // Each broadcast also returns only once its frame is handed over: a route answers then, and what
  // the author sends next (an edit, a reaction) is broadcast directly, so it must not overtake the
  // message it refers to while an earlier transaction has committed but not yet freed its turn.
  for (const unsigned workers : {0u, 2u}) {
    ConnectionBroker broker(workers);
    auto alice = broker.add_connection("alice");
    broker.subscribe("general", "alice");
    // A ticket's place is settled when it is taken, not when it is used. Here the turns are 1, 2,
    // the failed one and 4.
    auto first = broker.take_commit_ticket();
    auto second = broker.take_commit_ticket();
    auto failed = broker.take_commit_ticket();
    auto fourth = broker.take_commit_ticket();

    std::atomic<bool> fourth_returned = false;
    std::thread fourth_sender([&] {
      fourth.broadcast_to_channel("general", error_message("4"));
      fourth_returned = true;
      // Sent without a ticket, so nothing but the return of the call before it keeps this edit
      // behind frame 4.
      broker.broadcast_to_channel("general", error_message("edit of 4"));
    });
    std::thread second_sender([&] { second.broadcast_to_channel("general", error_message("2")); });
    broker.wait_for_delivery();
    // Holds whether or not the two threads have got as far as their calls, so the check does not
    // depend on timing: neither 2 nor 4 may go out before 1.
    EXPECT_TRUE(drain(alice.receiver).empty()) << workers << " workers: the first turn is still open";

    first.broadcast_to_channel("general", error_message("1"));
    // The second sender can be joined now, as its turn follows the first. The fourth cannot yet:
    // joining it here would hang, because the failed ticket still holds the turn before it.
    second_sender.join();
    broker.wait_for_delivery();
    EXPECT_EQ(messages_of(drain(alice.receiver)), (std::vector<std::string>{"1", "2"}))
        << workers << " workers: up to the ticket still held";
    EXPECT_FALSE(fourth_returned) << workers << " workers: returned before its turn";

    { auto dropped = std::move(failed); }  // a failed commit gives its turn up
    // The ticket was moved into a local and destroyed, which passes the turn on without a frame.
    // That frees the fourth call, and its thread goes on to send the edit.
    fourth_sender.join();
    broker.wait_for_delivery();
    EXPECT_EQ(messages_of(drain(alice.receiver)), (std::vector<std::string>{"4", "edit of 4"})) << workers << " workers";
  }
}

TEST(BrokerCommitOrder, ManyCallersArrivingInAnyOrderAllReturnWithTheirFramesInTicketOrder) {
  // Callers arrive latest ticket first, every fifth gives its ticket up, and one hand-off runs the
  // ones waiting behind it: each caller must still return, and the frames keep the ticket order.
  constexpr int callers = 64;
  for (const unsigned workers : {0u, 2u}) {
    ConnectionBroker broker(workers);
    auto alice = broker.add_connection("alice");
    broker.subscribe("general", "alice");
    std::vector<CommitTicket> tickets;
    for (int i = 0; i < callers; ++i) tickets.push_back(broker.take_commit_ticket());

    std::vector<std::thread> threads;
    std::vector<std::string> expected;
    for (int i = callers - 1; i >= 0; --i) {
      // Each thread takes its own index by value and touches one element of a vector that is
      // complete before the first thread starts, so the tickets need no lock.
      threads.emplace_back([&, i] {
        // Gives up tickets 4, 9 and so on to 59, which is 12 of the 64; 52 frames remain to be
        // delivered.
        if (i % 5 == 4) {
          auto given_up = std::move(tickets[i]);
        } else {
          tickets[i].broadcast_to_channel("general", error_message(std::to_string(i)));
        }
      });
    }
    for (int i = 0; i < callers; ++i) {
      if (i % 5 != 4) expected.push_back(std::to_string(i));
    }
    // The joins are a check in themselves: a caller whose turn was passed over would not return,
    // and the test would hang here.
    for (auto& thread : threads) thread.join();
    broker.wait_for_delivery();
    EXPECT_EQ(messages_of(drain(alice.receiver)), expected) << workers << " workers";
  }
}

TEST(EncodedFrames, CarryTheirTextBehindAServerFrameHeaderOfTheShortestLengthForm) {
  struct Case {
    std::size_t size;
    std::string header;
  };
  // The first byte marks a final text frame. Lengths up to 125 fit in the second byte; 126 there
  // announces two length bytes and 127 announces eight, highest byte first, so 65536 ends in 01 00
  // 00. Headers containing zero bytes are given with their size, since a plain literal would be
  // cut short at the first zero.
  const Case cases[] = {
      {0, std::string("\x81\x00", 2)},
      {125, "\x81\x7d"},
      {126, std::string("\x81\x7e\x00\x7e", 4)},
      {65535, "\x81\x7e\xff\xff"},
      {65536, std::string("\x81\x7f\x00\x00\x00\x00\x00\x01\x00\x00", 10)},
  };
  for (const auto& c : cases) {
    const std::string text(c.size, 'x');
    // Copied behind a header, or written in place after the room left for one.
    const auto frames = {encode_text_frame(text),
                         encode_text_frame_in_place(std::string(EncodedFrame::header_room, '?') + text, Urgency::now)};
    for (const auto& frame : frames) {
      EXPECT_EQ(frame->text(), text) << c.size;
      // The header differs in length, 2, 4 or 10 bytes, so the wire view must begin where the
      // header begins; none of the '?' filler left in the reserved room may show.
      EXPECT_EQ(frame->wire().substr(0, c.header.size()), c.header) << c.size;
      EXPECT_EQ(frame->wire().size(), c.header.size() + c.size) << c.size;
    }
  }
}

TEST(FrameQueueWaking, ABatchTakesEverythingQueuedInOrderAndArmsOnlyWhenEmpty) {
  FrameQueue queue;
  CountingWaker waker;
  for (const char* text : {"a", "b", "c"}) queue.push(encode_text_frame(text));
  std::vector<OutboundFrame> batch;
  // Takes a and b. The next call finds just c, adds it to the batch and returns although it could
  // take 8, without arming the waker.
  EXPECT_EQ(queue.pop_batch(batch, 2, &waker), FrameQueue::Pop::frame);
  EXPECT_EQ(queue.pop_batch(batch, 8, &waker), FrameQueue::Pop::frame);
  ASSERT_EQ(batch.size(), 3u);
  EXPECT_EQ(batch[0]->text(), "a");
  EXPECT_EQ(batch[2]->text(), "c");
  queue.push(encode_text_frame("d"));
  EXPECT_EQ(waker.wakes, 0);  // not armed while frames were taken
  batch.clear();
  EXPECT_EQ(queue.pop_batch(batch, 8, &waker), FrameQueue::Pop::frame);
  // An empty queue is what arms the waker, so e wakes the writer where d did not.
  EXPECT_EQ(queue.pop_batch(batch, 8, &waker), FrameQueue::Pop::empty);
  queue.push(encode_text_frame("e"));
  EXPECT_EQ(waker.wakes, 1);
}

}  // namespace
}  // namespace tovik::ws
