#pragma once

// The registry of live gateway connections and the delivery of server frames to them.
//
// Usage:
//
//   ConnectionBroker broker(ConnectionBroker::default_delivery_workers());  // the server's
//   ConnectionBroker inline_broker;            // delivers on the calling thread (unit tests)
//
//   auto [sender, receiver] = broker.add_connection(user_id);   // the receiver goes to the writer
//   broker.subscribe(channel_id, user_id);
//   broker.broadcast_to_channel(channel_id, message);   // returns at once; the workers deliver
//   broker.wait_for_delivery();                         // everything handed over so far is queued
//
// Delivery goes through lanes, one per part of the connection map, each served in order by one of
// the broker's worker threads. Every frame for one user, whatever call sent it, travels through that
// user's lane, so a connection receives frames in the order the calls that sent them were made, and
// the frames of one channel in the order they were broadcast. The members of a channel or server are
// kept per lane (see Audience), so a broadcast hands each worker its lanes' lists without copying.


#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/base/clock.hpp"
#include "server/base/id_list.hpp"
#include "server/ws/audience.hpp"
#include "server/ws/send_queue.hpp"
#include "server/ws/sharded_map.hpp"
#include "shared/model/ws_server.hpp"

namespace tovik::ws {

// Writes a server message as the JSON text of one frame.
OutboundFrame serialize_frame(const model::WsServerMessage& message);

// A cloneable handle on the outgoing queue of one connection. Copies are equal when they refer to
// the same queue. The queue ends (for its writer) when the last handle is gone.
class WsSender {
 public:
  // Hands the frame to the connection's lane without waiting; a full queue drops the frame with a
  // log line, a closed one silently.
  void send(const model::WsServerMessage& message) const;
  void send_frame(OutboundFrame frame) const;

  friend bool operator==(const WsSender& a, const WsSender& b) { return a.handle_ == b.handle_; }

 private:
  friend class ConnectionBroker;
  struct Handle;
  explicit WsSender(std::shared_ptr<Handle> handle) : handle_(std::move(handle)) {}

  // Queues on the connection at once (on its lane's worker).
  SendOutcome push_now(const OutboundFrame& frame) const;

  std::shared_ptr<Handle> handle_;
};

class DeliveryLanes;
class CommitGate;
class ConnectionBroker;
class DmCallRegistry;

// A place in the order of committed writes. Taken while a write transaction is held (so tickets
// follow the commit order), it is given its broadcast once the transaction has ended; broadcasts
// given to tickets reach the lanes in ticket order. A ticket dropped unused (a failed commit) lets
// the later ones pass. Hold no lock or transaction while giving a ticket its broadcast: it waits for
// the earlier tickets.
class CommitTicket {
 public:
  CommitTicket() = default;
  CommitTicket(CommitTicket&& other) noexcept;
  CommitTicket& operator=(CommitTicket&& other) noexcept;
  CommitTicket(const CommitTicket&) = delete;
  CommitTicket& operator=(const CommitTicket&) = delete;
  ~CommitTicket();

  explicit operator bool() const { return gate_ != nullptr; }
  // Waits for this ticket's turn, hands the broadcast over and uses the ticket up. On return the
  // frame is with the lanes, so anything the caller sends afterwards follows it.
  void broadcast_to_channel(std::string channel_id, const model::WsServerMessage& message);

 private:
  friend class ConnectionBroker;
  CommitTicket(const ConnectionBroker* broker, CommitGate* gate, std::uint64_t number)
      : broker_(broker), gate_(gate), number_(number) {}

  const ConnectionBroker* broker_ = nullptr;
  CommitGate* gate_ = nullptr;
  std::uint64_t number_ = 0;
};

// The writer's end of one connection's queue; dropping it closes the queue.
class FrameReceiver {
 public:
  explicit FrameReceiver(std::shared_ptr<FrameQueue> queue) : queue_(std::move(queue)) {}
  FrameReceiver(FrameReceiver&&) noexcept = default;
  FrameReceiver& operator=(FrameReceiver&&) noexcept = default;
  FrameReceiver(const FrameReceiver&) = delete;
  FrameReceiver& operator=(const FrameReceiver&) = delete;
  ~FrameReceiver();

  FrameQueue::Pop pop(OutboundFrame& out, QueueWaker* waker = nullptr) { return queue_->pop(out, waker); }
  FrameQueue::Pop pop_batch(std::vector<OutboundFrame>& out, std::size_t most, QueueWaker* waker = nullptr) {
    return queue_->pop_batch(out, most, waker);
  }
  void disarm() { queue_->disarm(); }
  // The queue ended because it overflowed (FrameQueue::push).
  bool overflowed() const { return queue_->overflowed(); }
  // The writer's word on its client (FrameQueue::client_behind); an overflow it causes is logged as
  // a push's is.
  void client_behind(bool behind);

 private:
  std::shared_ptr<FrameQueue> queue_;
};

struct NewConnection {
  WsSender sender;
  FrameReceiver receiver;
};

struct RemovedConnection {
  bool was_last = false;
  // Identifies this disconnection among the user's disconnections (only set when `was_last`).
  std::uint64_t disconnect_generation = 0;

  explicit operator bool() const { return was_last; }
};

// The in-memory registry of live connections, subscriptions, presence, activities and disconnect
// times; the direct calls are kept in its DmCallRegistry. Every operation may be called from any
// thread; none fails or waits for anything but a shard lock, and none holds a lock while queuing
// for more than one user.
class ConnectionBroker {
 public:
  using Clock = std::chrono::steady_clock;

  // Without workers every delivery happens on the calling thread before the call returns.
  ConnectionBroker();
  // Frames that may wait (presence, activity and voice-state changes) reach an idle connection
  // within `status_batching`, together with whatever else came for it meanwhile. Disconnect times
  // are read from `clock`.
  explicit ConnectionBroker(unsigned delivery_workers,
                            Clock::duration status_batching = std::chrono::milliseconds(100),
                            tovik::Clock clock = {});
  ~ConnectionBroker();
  ConnectionBroker(const ConnectionBroker&) = delete;
  ConnectionBroker& operator=(const ConnectionBroker&) = delete;

  // Half the usable cores (usable_cores), at least one and at most eight.
  static unsigned default_delivery_workers();

  // Connections and presence.
  NewConnection add_connection(std::string_view user_id);
  RemovedConnection remove_connection(std::string_view user_id, const WsSender& sender);
  bool is_connected(std::string_view user_id) const;
  // Ends every live connection of the user (a revoked sign-in, a deleted account): nothing more is
  // delivered to them and each writer closes its socket. They leave the registry as their sessions
  // end, the usual way.
  void close_user_connections(std::string_view user_id) const;
  model::PresenceStatus get_presence(std::string_view user_id) const;
  void set_presence(std::string_view user_id, model::PresenceStatus status);
  std::vector<std::pair<std::string, model::PresenceStatus>> get_online_users() const;
  // Of the listed users, those not offline with their status, and the activities of those of them
  // who have one, both in list order. Each part of the registry is looked at once for all of its
  // users, so a list of thousands costs 32 lock passes.
  struct StatusSnapshot {
    std::vector<model::UserPresence> presences;
    std::vector<model::UserActivity> activities;
  };
  StatusSnapshot statuses_of(const IdList& user_ids) const;
  std::optional<model::UserActivity> get_activity(std::string_view user_id) const;
  void set_activity(model::UserActivity activity);
  bool clear_activity(std::string_view user_id);
  bool disconnected_within(std::string_view user_id, Clock::duration duration) const;
  // True while `generation` is the user's latest disconnection and he has not connected since.
  bool is_latest_disconnect(std::string_view user_id, std::uint64_t generation) const;

  // Delivery: never waits for a connection and never fails back to the caller. The message is
  // serialised and encoded once and its bytes shared by every recipient connection; the broadcasts
  // share the audience's lists with the lanes, the other calls hand their recipients over.
  void send_to_user(std::string_view user_id, const model::WsServerMessage& message) const;
  void send_frame_to_user(std::string_view user_id, const OutboundFrame& frame) const;
  // To each user of the list (every one of his connections), in list order within each lane.
  void send_frame_to_users(IdList user_ids, const OutboundFrame& frame) const;
  void broadcast_to_channel(std::string_view channel_id, const model::WsServerMessage& message) const;
  void broadcast_to_server(std::string_view server_id, const model::WsServerMessage& message) const;
  // To that one connection; when its queue is full or closed, to every connection of `user_id`.
  void send_to_connection_or_user(const WsSender& connection, std::string_view user_id,
                                  const model::WsServerMessage& message) const;
  // Returns once every delivery handed to the broker before the call has reached its queues.
  void wait_for_delivery() const;
  // The next place in the commit order; take it inside the write transaction.
  CommitTicket take_commit_ticket() const;

  // Subscriptions: the channel or server first, the user second.
  void subscribe(std::string_view channel_id, std::string_view user_id);
  void unsubscribe(std::string_view channel_id, std::string_view user_id);
  void subscribe_server(std::string_view server_id, std::string_view user_id);
  void unsubscribe_server(std::string_view server_id, std::string_view user_id);
  void unsubscribe_all_for_user(std::string_view user_id);
  std::vector<std::string> get_user_subscriptions(std::string_view user_id) const;
  std::vector<std::string> get_channel_subscribers(std::string_view channel_id) const;
  std::vector<std::string> get_server_members(std::string_view server_id) const;
  std::vector<std::string> get_user_server_memberships(std::string_view user_id) const;

  // The direct calls in progress (dm_call_registry.hpp).
  DmCallRegistry& dm_calls() { return *dm_calls_; }
  const DmCallRegistry& dm_calls() const { return *dm_calls_; }

 private:
  struct Disconnect {
    Clock::time_point at;
    std::uint64_t generation = 0;
  };

  // Everything the broker holds per user apart from subscriptions, under one lock, so that a
  // connection that starts while the last one ends cannot leave half of the state behind.
  struct UserState {
    std::vector<WsSender> connections;
    std::optional<model::PresenceStatus> presence;
    std::unique_ptr<model::UserActivity> activity;  // most users have none: kept out of line
    std::optional<Disconnect> disconnected;

    bool empty() const { return connections.empty() && !presence && !activity && !disconnected; }
  };

  friend class CommitTicket;
  // The places of the listed users in the list with their ids' hashes, lane by lane (that is, part
  // by part of the registry), in list order within each lane; all in one buffer.
  struct Place {
    std::uint32_t index = 0;
    std::size_t hash = 0;
  };
  struct PlacesByLane {
    static constexpr std::size_t lane_count = ShardedMap<UserState>::shard_count;
    std::vector<Place> places;
    std::array<std::uint32_t, lane_count + 1> starts{};

    explicit PlacesByLane(const IdList& user_ids);
    std::span<const Place> of(std::size_t lane) const {
      return std::span(places).subspan(starts[lane], starts[lane + 1] - starts[lane]);
    }
  };
  // Calls `visit(index, user)` for each listed user the registry holds, one part of it at a time
  // under that part's read lock; indices of one part come in list order.
  template <class Visit>
  void visit_users(const IdList& user_ids, Visit&& visit) const;
  void broadcast_frame_to_channel(std::string_view channel_id, const OutboundFrame& frame) const;
  void broadcast_frame_to(const ShardedMap<Audience>& audiences, std::string_view key, const OutboundFrame& frame) const;
  // Queues on every connection of the user; runs on the user's lane.
  void deliver_to_user(std::string_view user_id, const OutboundFrame& frame) const;
  // The same for users who all belong to `lane`, under one hold of its part of the registry.
  template <class UserIds>
  void deliver_in_lane(std::size_t lane, const UserIds& user_ids, const OutboundFrame& frame) const;
  static std::size_t lane_of(std::string_view user_id);

  std::unique_ptr<DeliveryLanes> lanes_;
  std::unique_ptr<CommitGate> commit_gate_;
  tovik::Clock clock_;

  ShardedMap<UserState> users_;
  ShardedMap<Audience> channel_subscribers_;
  ShardedMap<IdSet> user_subscriptions_;
  ShardedMap<Audience> server_members_;
  ShardedMap<IdSet> user_servers_;
  std::unique_ptr<DmCallRegistry> dm_calls_;
  std::atomic<std::uint64_t> next_disconnect_generation_{1};
};

}  // namespace tovik::ws
