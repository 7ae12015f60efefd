#include "server/ws/broker.hpp"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <ranges>
#include <set>
#include <thread>
#include <variant>

#include "server/base/cores.hpp"
#include "server/base/log.hpp"
#include "server/base/thread_priority.hpp"
#include "server/ws/dm_call_registry.hpp"
#include "shared/json/writer.hpp"

namespace tovik::ws {

namespace {

constexpr std::string_view full_queue_line =
    "ws send queue full; closing the stalled connection (it reconnects and reads what it missed)";

std::vector<std::string> copy_set(const ShardedMap<IdSet>& map, std::string_view key) {
  const auto& shard = map.shard_for(key);
  std::shared_lock lock(shard.mutex);
  const auto found = shard.map.find(key);
  if (found == shard.map.end()) return {};
  return {found->second.begin(), found->second.end()};
}

void insert_pair(ShardedMap<IdSet>& map, std::string_view key, std::string_view member) {
  auto& shard = map.shard_for(key);
  std::unique_lock lock(shard.mutex);
  auto found = shard.map.find(key);
  if (found == shard.map.end()) found = shard.map.emplace(std::string(key), IdSet{}).first;
  found->second.emplace(member);
}

void erase_pair(ShardedMap<IdSet>& map, std::string_view key, std::string_view member) {
  auto& shard = map.shard_for(key);
  std::unique_lock lock(shard.mutex);
  const auto found = shard.map.find(key);
  if (found == shard.map.end()) return;
  if (const auto item = found->second.find(member); item != found->second.end()) found->second.erase(item);
  if (found->second.empty()) shard.map.erase(found);
}

std::vector<std::string> copy_members(const ShardedMap<Audience>& map, std::string_view key) {
  const auto& shard = map.shard_for(key);
  std::shared_lock lock(shard.mutex);
  const auto found = shard.map.find(key);
  if (found == shard.map.end()) return {};
  return found->second.members();
}

void insert_member(ShardedMap<Audience>& map, std::string_view key, std::string_view member, std::size_t lane) {
  auto& shard = map.shard_for(key);
  std::unique_lock lock(shard.mutex);
  auto found = shard.map.find(key);
  if (found == shard.map.end()) found = shard.map.emplace(std::string(key), Audience{}).first;
  found->second.insert(member, lane);
}

void erase_member(ShardedMap<Audience>& map, std::string_view key, std::string_view member, std::size_t lane) {
  auto& shard = map.shard_for(key);
  std::unique_lock lock(shard.mutex);
  const auto found = shard.map.find(key);
  if (found == shard.map.end()) return;
  found->second.erase(member, lane);
  if (found->second.empty()) shard.map.erase(found);
}

IdSet take_set(ShardedMap<IdSet>& map, std::string_view key) {
  auto& shard = map.shard_for(key);
  std::unique_lock lock(shard.mutex);
  const auto found = shard.map.find(key);
  if (found == shard.map.end()) return {};
  IdSet taken = std::move(found->second);
  shard.map.erase(found);
  return taken;
}

SendOutcome push_logged(FrameQueue& queue, const OutboundFrame& frame) {
  const auto outcome = queue.push(frame);
  if (outcome == SendOutcome::full) log::error(full_queue_line);
  return outcome;
}

using LaneTask = std::move_only_function<void()>;
using Clock = std::chrono::steady_clock;

constexpr auto wake_at_least_every = std::chrono::milliseconds(2);

// One worker thread and the tasks of the lanes it serves, run in the order they were handed in.
// The writers its passes tell to come later are woken together once the batching window has passed.
class LaneWorker {
 public:
  explicit LaneWorker(Clock::duration batching) : batching_(batching), thread_([this] { run(); }) {}
  LaneWorker(const LaneWorker&) = delete;
  LaneWorker& operator=(const LaneWorker&) = delete;
  ~LaneWorker() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    ready_.notify_one();
    thread_.join();
  }

  void submit(LaneTask task) {
    bool was_idle = false;
    {
      std::lock_guard lock(mutex_);
      was_idle = tasks_.empty() && waiting_;
      tasks_.push_back(std::move(task));
    }
    if (was_idle) ready_.notify_one();
  }

 private:
  // Takes everything handed in since the last pass at once, so a busy lane costs one lock per batch;
  // the writers the pass wakes are handed over together at its end, with those told to come later
  // once their window has passed. A window opens when the first writer is told to come later.
  void run() {
    lower_this_thread_priority(delivery_priority_steps);
    std::deque<LaneTask> taken;
    bool stopping = false;
    while (true) {
      {
        std::unique_lock lock(mutex_);
        waiting_ = true;
        const auto ready = [&] { return stopping_ || !tasks_.empty(); };
        if (later_.empty()) {
          ready_.wait(lock, ready);
        } else {
          ready_.wait_until(lock, later_due_, ready);
        }
        waiting_ = false;
        stopping = stopping_;
        if (stopping && tasks_.empty() && later_.empty()) return;
        taken.swap(tasks_);
      }
      const bool window_was_open = !later_.empty();
      {
        // A long pass hands its wake-ups over as it goes, or the connections it fills would wait
        // for its end.
        std::optional<WakeBatch> wakes(std::in_place, &later_);
        auto handed_over = machine_time();
        for (auto& task : taken) {
          task();
          if (const auto now = machine_time(); now - handed_over >= wake_at_least_every) {
            wakes.emplace(&later_);
            handed_over = now;
          }
        }
        if (!later_.empty() && (stopping || (window_was_open && machine_time() >= later_due_))) {
          for (auto& waker : std::exchange(later_, {})) wakes->defer(std::move(waker));
        }
      }
      if (!later_.empty() && !window_was_open) later_due_ = machine_time() + batching_;
      taken.clear();
    }
  }

  const Clock::duration batching_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<LaneTask> tasks_;
  bool waiting_ = false;
  bool stopping_ = false;
  WakerList later_;        // the worker's own
  Clock::time_point later_due_;
  std::thread thread_;
};

// Presence, activity and voice-state changes may wait for company (see FrameQueue); everything else
// goes at once. Voice states reach every member who may view the channel: a crowd joining and
// leaving voice would otherwise cost each connection a write per change, and the messages queued
// behind those writes would wait for them.
Urgency urgency_of(const model::WsServerMessage& message) {
  const bool status_change = std::holds_alternative<model::ws_server::PresenceUpdate>(message) ||
                             std::holds_alternative<model::ws_server::ActivityUpdate>(message) ||
                             std::holds_alternative<model::ws_server::ActivityClear>(message) ||
                             std::holds_alternative<model::ws_server::VoiceStateUpdate>(message) ||
                             std::holds_alternative<model::ws_server::VoiceStateRemove>(message);
  return status_change ? Urgency::may_wait : Urgency::now;
}

// Room for the JSON text, so that a large community's presence snapshot is written without
// regrowing its buffer; most frames fit in the default.
std::size_t expected_text_size(const model::WsServerMessage& message) {
  constexpr std::size_t usual = 256;
  // {"user_id":"<36 characters>","status":"online"} and a comma
  constexpr std::size_t per_presence = 72;
  if (const auto* bulk = std::get_if<model::ws_server::PresenceBulk>(&message)) {
    return usual + per_presence * bulk->presences.size();
  }
  return usual;
}

}  // namespace

// The lanes of the connection map's parts, spread over the workers; lane i always runs on the same
// worker, so its tasks keep their order.
class DeliveryLanes {
 public:
  static constexpr std::size_t count = ShardedMap<int>::shard_count;

  DeliveryLanes(unsigned workers, Clock::duration batching) {
    for (std::size_t i = 0; i < std::clamp<std::size_t>(workers, 1, count); ++i) workers_.emplace_back(batching);
  }

  std::size_t worker_of(std::size_t lane) const { return lane % workers_.size(); }
  std::size_t workers() const { return workers_.size(); }
  void submit_to_worker(std::size_t worker, LaneTask task) { workers_[worker].submit(std::move(task)); }
  void submit(std::size_t lane, LaneTask task) { submit_to_worker(worker_of(lane), std::move(task)); }

 private:
  std::deque<LaneWorker> workers_;  // never moved: each thread holds its worker's address
};

// Runs the hand-offs of commit tickets in ticket order. A caller leaves its hand-off with the gate
// and waits until it has run; whichever caller finds the next turn's hand-off waiting runs it and
// every following one that is waiting too, so a group of commits is handed over by one thread in
// one go instead of each waking in turn. The earlier holders have committed already and wait for
// nothing but their turn, so the wait ends; a ticket given up never waits. Every waiter is woken on
// its own, once its hand-off has run or when the turn it waits for is free and nobody runs, so a
// group of N commits costs N wake-ups, not one of every waiter at every turn.
class CommitGate {
 public:
  std::uint64_t take() {
    std::lock_guard lock(mutex_);
    return next_ticket_++;
  }

  // Returns once `hand_off` has run (on this thread or another), passing on what it threw.
  void run_in_turn(std::uint64_t number, LaneTask hand_off) {
    Waiting waiting{.hand_off = std::move(hand_off), .ran = false, .failure = nullptr, .wake = {}};
    std::unique_lock lock(mutex_);
    waiting_.emplace(number, &waiting);
    while (true) {
      run_waiting(lock);
      if (waiting.ran) break;
      waiting.wake.wait(lock);
    }
    if (waiting.failure) std::rethrow_exception(waiting.failure);
  }

  void give_up(std::uint64_t number) {
    std::lock_guard lock(mutex_);
    given_up_.insert(number);
    skip_given_up();
    wake_next_runner();
  }

 private:
  // One caller's hand-off, on the caller's stack until it has seen `ran`.
  struct Waiting {
    LaneTask hand_off;
    bool ran = false;
    std::exception_ptr failure;
    std::condition_variable wake;
  };

  // Runs the hand-offs waiting from the current turn on, one thread at a time, outside the lock.
  // The turn passes on even when a hand-off throws, or every later ticket would wait forever. Each
  // owner is woken (under the lock, so its stack stays until it has seen `ran`).
  void run_waiting(std::unique_lock<std::mutex>& lock) {
    while (!running_ && !waiting_.empty() && waiting_.begin()->first == next_turn_) {
      Waiting* next = waiting_.begin()->second;
      waiting_.erase(waiting_.begin());
      running_ = true;
      lock.unlock();
      std::exception_ptr failure;
      try {
        next->hand_off();
      } catch (...) {
        failure = std::current_exception();
      }
      lock.lock();
      running_ = false;
      next->failure = failure;
      next->ran = true;
      next->wake.notify_one();
      ++next_turn_;
      skip_given_up();
    }
  }

  // When the current turn's hand-off waits and nobody runs hand-offs, wakes its owner to run it.
  void wake_next_runner() {
    if (running_ || waiting_.empty() || waiting_.begin()->first != next_turn_) return;
    waiting_.begin()->second->wake.notify_one();
  }

  void skip_given_up() {
    while (!given_up_.empty() && *given_up_.begin() == next_turn_) {
      given_up_.erase(given_up_.begin());
      ++next_turn_;
    }
  }

  std::mutex mutex_;
  std::uint64_t next_ticket_ = 0;
  std::uint64_t next_turn_ = 0;
  bool running_ = false;  // a caller is running hand-offs
  std::map<std::uint64_t, Waiting*> waiting_;
  std::set<std::uint64_t> given_up_;
};

CommitTicket::CommitTicket(CommitTicket&& other) noexcept
    : broker_(other.broker_), gate_(std::exchange(other.gate_, nullptr)), number_(other.number_) {}

CommitTicket& CommitTicket::operator=(CommitTicket&& other) noexcept {
  if (this != &other) {
    if (gate_) gate_->give_up(number_);
    broker_ = other.broker_;
    gate_ = std::exchange(other.gate_, nullptr);
    number_ = other.number_;
  }
  return *this;
}

CommitTicket::~CommitTicket() {
  if (gate_) gate_->give_up(number_);
}

void CommitTicket::broadcast_to_channel(std::string channel_id, const model::WsServerMessage& message) {
  if (!gate_) {  // used up already, or never taken: no place to keep
    if (broker_) broker_->broadcast_to_channel(channel_id, message);
    return;
  }
  auto frame = serialize_frame(message);  // before waiting, so the turn is held only for the hand-off
  auto* gate = std::exchange(gate_, nullptr);
  gate->run_in_turn(number_, [&] { broker_->broadcast_frame_to_channel(channel_id, frame); });
}

CommitTicket ConnectionBroker::take_commit_ticket() const {
  return CommitTicket(this, commit_gate_.get(), commit_gate_->take());
}

OutboundFrame serialize_frame(const model::WsServerMessage& message) {
  std::string buffer;
  buffer.reserve(EncodedFrame::header_room + expected_text_size(message));
  buffer.append(EncodedFrame::header_room, '\0');
  json::append_json(buffer, message);
  return encode_text_frame_in_place(std::move(buffer), urgency_of(message));
}

// The handle's last copy going away ends the queue for its writer.
struct WsSender::Handle {
  Handle(std::shared_ptr<FrameQueue> q, DeliveryLanes* l, std::size_t lane_index)
      : queue(std::move(q)), lanes(l), lane(lane_index) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { queue->end_of_senders(); }

  std::shared_ptr<FrameQueue> queue;
  DeliveryLanes* lanes;  // of the broker, which outlives its connections; null: deliver inline
  std::size_t lane;
};

void WsSender::send(const model::WsServerMessage& message) const { send_frame(serialize_frame(message)); }

void WsSender::send_frame(OutboundFrame frame) const {
  if (handle_->lanes == nullptr) {
    push_now(frame);
    return;
  }
  handle_->lanes->submit(handle_->lane, [queue = handle_->queue, frame = std::move(frame)] { push_logged(*queue, frame); });
}

SendOutcome WsSender::push_now(const OutboundFrame& frame) const { return push_logged(*handle_->queue, frame); }

ConnectionBroker::ConnectionBroker()
    : commit_gate_(std::make_unique<CommitGate>()), dm_calls_(std::make_unique<DmCallRegistry>()) {}

ConnectionBroker::ConnectionBroker(unsigned delivery_workers, Clock::duration status_batching, tovik::Clock clock)
    : lanes_(delivery_workers > 0 ? std::make_unique<DeliveryLanes>(delivery_workers, status_batching) : nullptr),
      commit_gate_(std::make_unique<CommitGate>()),
      clock_(std::move(clock)),
      dm_calls_(std::make_unique<DmCallRegistry>()) {}

// The workers finish what was handed to them while the maps are still there.
ConnectionBroker::~ConnectionBroker() { lanes_.reset(); }

unsigned ConnectionBroker::default_delivery_workers() {
  return std::clamp(usable_cores() / 2, 1u, 8u);
}

std::size_t ConnectionBroker::lane_of(std::string_view user_id) { return ShardedMap<UserState>::shard_index(user_id); }

void FrameReceiver::client_behind(bool behind) {
  if (queue_->client_behind(behind)) log::error(full_queue_line);
}

FrameReceiver::~FrameReceiver() {
  if (queue_) queue_->close();
}

NewConnection ConnectionBroker::add_connection(std::string_view user_id) {
  auto queue = std::make_shared<FrameQueue>();
  WsSender sender(std::make_shared<WsSender::Handle>(queue, lanes_.get(), lane_of(user_id)));
  {
    auto& shard = users_.shard_for(user_id);
    std::unique_lock lock(shard.mutex);
    auto& user = shard.map[std::string(user_id)];
    user.connections.push_back(sender);
    user.disconnected.reset();
    user.presence = model::PresenceStatus::online;
  }
  return NewConnection{std::move(sender), FrameReceiver(std::move(queue))};
}

RemovedConnection ConnectionBroker::remove_connection(std::string_view user_id, const WsSender& sender) {
  auto& shard = users_.shard_for(user_id);
  std::unique_lock lock(shard.mutex);
  const auto found = shard.map.find(user_id);
  if (found == shard.map.end() || found->second.connections.empty()) return {};
  auto& user = found->second;
  std::erase(user.connections, sender);
  if (!user.connections.empty()) return {};
  user.presence.reset();
  user.activity.reset();
  const auto generation = next_disconnect_generation_.fetch_add(1, std::memory_order_relaxed);
  user.disconnected = Disconnect{clock_.monotonic(), generation};
  return RemovedConnection{true, generation};
}

bool ConnectionBroker::is_connected(std::string_view user_id) const {
  const auto& shard = users_.shard_for(user_id);
  std::shared_lock lock(shard.mutex);
  const auto found = shard.map.find(user_id);
  return found != shard.map.end() && !found->second.connections.empty();
}

void ConnectionBroker::close_user_connections(std::string_view user_id) const {
  std::vector<WsSender> connections;
  {
    const auto& shard = users_.shard_for(user_id);
    std::shared_lock lock(shard.mutex);
    const auto found = shard.map.find(user_id);
    if (found == shard.map.end()) return;
    connections = found->second.connections;
  }
  for (const auto& connection : connections) connection.handle_->queue->end_connection();
}

model::PresenceStatus ConnectionBroker::get_presence(std::string_view user_id) const {
  const auto& shard = users_.shard_for(user_id);
  std::shared_lock lock(shard.mutex);
  const auto found = shard.map.find(user_id);
  if (found == shard.map.end() || !found->second.presence) return model::PresenceStatus::offline;
  return *found->second.presence;
}

void ConnectionBroker::set_presence(std::string_view user_id, model::PresenceStatus status) {
  auto& shard = users_.shard_for(user_id);
  std::unique_lock lock(shard.mutex);
  shard.map[std::string(user_id)].presence = status;
}

std::vector<std::pair<std::string, model::PresenceStatus>> ConnectionBroker::get_online_users() const {
  std::vector<std::pair<std::string, model::PresenceStatus>> online;
  for (const auto& shard : users_.shards()) {
    std::shared_lock lock(shard.mutex);
    for (const auto& [user_id, user] : shard.map) {
      if (user.presence) online.emplace_back(user_id, *user.presence);
    }
  }
  return online;
}

// Counts each lane's users first, so every place goes straight to where it belongs.
ConnectionBroker::PlacesByLane::PlacesByLane(const IdList& user_ids) : places(user_ids.size()) {
  std::vector<Place> in_list_order;
  in_list_order.reserve(user_ids.size());
  for (std::size_t i = 0; i < user_ids.size(); ++i) {
    const auto id = hashed(user_ids[i]);
    in_list_order.push_back({static_cast<std::uint32_t>(i), id.hash});
    ++starts[ShardedMap<UserState>::shard_index(id) + 1];
  }
  for (std::size_t lane = 0; lane < lane_count; ++lane) starts[lane + 1] += starts[lane];
  auto next = starts;
  for (const auto& place : in_list_order) {
    places[next[ShardedMap<UserState>::shard_index(HashedId{user_ids[place.index], place.hash})]++] = place;
  }
}

template <class Visit>
void ConnectionBroker::visit_users(const IdList& user_ids, Visit&& visit) const {
  const PlacesByLane by_lane(user_ids);
  for (std::size_t lane = 0; lane < PlacesByLane::lane_count; ++lane) {
    if (by_lane.of(lane).empty()) continue;
    const auto& shard = users_.shards()[lane];
    std::shared_lock lock(shard.mutex);
    for (const auto [i, hash] : by_lane.of(lane)) {
      const auto found = shard.map.find(HashedId{user_ids[i], hash});
      if (found != shard.map.end()) visit(i, found->second);
    }
  }
}

ConnectionBroker::StatusSnapshot ConnectionBroker::statuses_of(const IdList& user_ids) const {
  std::vector<std::optional<model::PresenceStatus>> statuses(user_ids.size());
  std::size_t present = 0;
  // Few users have an activity: only those found are kept, with their place in the list.
  std::vector<std::pair<std::size_t, model::UserActivity>> found_activities;
  visit_users(user_ids, [&](std::size_t i, const UserState& user) {
    if (!user.presence || *user.presence == model::PresenceStatus::offline) return;
    statuses[i] = *user.presence;
    ++present;
    if (user.activity) found_activities.emplace_back(i, *user.activity);
  });
  StatusSnapshot snapshot;
  snapshot.presences.reserve(present);
  for (std::size_t i = 0; i < user_ids.size(); ++i) {
    if (statuses[i]) snapshot.presences.push_back({std::string(user_ids[i]), *statuses[i]});
  }
  std::ranges::sort(found_activities, {}, &std::pair<std::size_t, model::UserActivity>::first);
  snapshot.activities.reserve(found_activities.size());
  for (auto& [place, activity] : found_activities) snapshot.activities.push_back(std::move(activity));
  return snapshot;
}

std::optional<model::UserActivity> ConnectionBroker::get_activity(std::string_view user_id) const {
  const auto& shard = users_.shard_for(user_id);
  std::shared_lock lock(shard.mutex);
  const auto found = shard.map.find(user_id);
  if (found == shard.map.end() || !found->second.activity) return std::nullopt;
  return *found->second.activity;
}

void ConnectionBroker::set_activity(model::UserActivity activity) {
  const std::string user_id = activity.user_id;
  auto& shard = users_.shard_for(user_id);
  std::unique_lock lock(shard.mutex);
  shard.map[user_id].activity = std::make_unique<model::UserActivity>(std::move(activity));
}

bool ConnectionBroker::clear_activity(std::string_view user_id) {
  auto& shard = users_.shard_for(user_id);
  std::unique_lock lock(shard.mutex);
  const auto found = shard.map.find(user_id);
  if (found == shard.map.end() || !found->second.activity) return false;
  found->second.activity.reset();
  if (found->second.empty()) shard.map.erase(found);
  return true;
}

bool ConnectionBroker::disconnected_within(std::string_view user_id, Clock::duration duration) const {
  const auto& shard = users_.shard_for(user_id);
  std::shared_lock lock(shard.mutex);
  const auto found = shard.map.find(user_id);
  if (found == shard.map.end() || !found->second.disconnected) return false;
  return clock_.monotonic() - found->second.disconnected->at < duration;
}

bool ConnectionBroker::is_latest_disconnect(std::string_view user_id, std::uint64_t generation) const {
  const auto& shard = users_.shard_for(user_id);
  std::shared_lock lock(shard.mutex);
  const auto found = shard.map.find(user_id);
  return found != shard.map.end() && found->second.connections.empty() && found->second.disconnected &&
         found->second.disconnected->generation == generation;
}

void ConnectionBroker::send_to_user(std::string_view user_id, const model::WsServerMessage& message) const {
  if (!is_connected(user_id)) return;
  send_frame_to_user(user_id, serialize_frame(message));
}

void ConnectionBroker::send_frame_to_user(std::string_view user_id, const OutboundFrame& frame) const {
  if (!lanes_) {
    deliver_to_user(user_id, frame);
    return;
  }
  lanes_->submit(lane_of(user_id), [this, user = std::string(user_id), frame] { deliver_to_user(user, frame); });
}

// One task per worker with the lanes it serves; the list and its places are shared by the workers
// and go with the last one. Each lane's part of the registry is locked once.
void ConnectionBroker::send_frame_to_users(IdList user_ids, const OutboundFrame& frame) const {
  if (!lanes_) {
    for (const auto user_id : user_ids) deliver_to_user(user_id, frame);
    return;
  }
  struct Recipients {
    explicit Recipients(IdList list) : ids(std::move(list)), by_lane(ids) {}
    IdList ids;
    PlacesByLane by_lane;
  };
  const auto recipients = std::make_shared<const Recipients>(std::move(user_ids));
  std::vector<std::vector<std::size_t>> lanes_by_worker(lanes_->workers());
  for (std::size_t lane = 0; lane < PlacesByLane::lane_count; ++lane) {
    if (!recipients->by_lane.of(lane).empty()) lanes_by_worker[lanes_->worker_of(lane)].push_back(lane);
  }
  for (std::size_t worker = 0; worker < lanes_by_worker.size(); ++worker) {
    if (lanes_by_worker[worker].empty()) continue;
    lanes_->submit_to_worker(worker, [this, recipients, lanes = std::move(lanes_by_worker[worker]), frame] {
      for (const auto lane : lanes) {
        deliver_in_lane(lane, recipients->by_lane.of(lane) | std::views::transform([&](const Place& place) {
                                return HashedId{recipients->ids[place.index], place.hash};
                              }),
                        frame);
      }
    });
  }
}

template <class UserIds>
void ConnectionBroker::deliver_in_lane(std::size_t lane, const UserIds& user_ids, const OutboundFrame& frame) const {
  const auto& shard = users_.shards()[lane];
  std::shared_lock lock(shard.mutex);
  for (const auto& user_id : user_ids) {
    const auto found = shard.map.find(user_id);
    if (found == shard.map.end()) continue;
    for (const auto& connection : found->second.connections) connection.push_now(frame);
  }
}

void ConnectionBroker::deliver_to_user(std::string_view user_id, const OutboundFrame& frame) const {
  deliver_in_lane(lane_of(user_id), std::array{user_id}, frame);
}

// Each worker gets the audience's lists of the lanes it serves; no member id is copied here.
void ConnectionBroker::broadcast_frame_to(const ShardedMap<Audience>& audiences, std::string_view key,
                                          const OutboundFrame& frame) const {
  std::vector<Audience::Part> parts;
  {
    const auto& shard = audiences.shard_for(key);
    std::shared_lock lock(shard.mutex);
    const auto found = shard.map.find(key);
    if (found == shard.map.end()) return;
    parts = found->second.parts();
  }
  const auto deliver = [this, frame](const std::vector<Audience::Part>& share) {
    for (const auto& part : share) deliver_in_lane(part.lane, *part.members, frame);
  };
  if (!lanes_) {
    deliver(parts);
    return;
  }
  std::vector<std::vector<Audience::Part>> shares(lanes_->workers());
  for (auto& part : parts) shares[lanes_->worker_of(part.lane)].push_back(std::move(part));
  for (std::size_t worker = 0; worker < shares.size(); ++worker) {
    if (shares[worker].empty()) continue;
    lanes_->submit_to_worker(worker, [deliver, share = std::move(shares[worker])] { deliver(share); });
  }
}

void ConnectionBroker::broadcast_to_channel(std::string_view channel_id,
                                            const model::WsServerMessage& message) const {
  broadcast_frame_to(channel_subscribers_, channel_id, serialize_frame(message));
}

void ConnectionBroker::broadcast_frame_to_channel(std::string_view channel_id, const OutboundFrame& frame) const {
  broadcast_frame_to(channel_subscribers_, channel_id, frame);
}

void ConnectionBroker::broadcast_to_server(std::string_view server_id,
                                           const model::WsServerMessage& message) const {
  broadcast_frame_to(server_members_, server_id, serialize_frame(message));
}

void ConnectionBroker::send_to_connection_or_user(const WsSender& connection, std::string_view user_id,
                                                  const model::WsServerMessage& message) const {
  auto deliver = [this, connection, user = std::string(user_id), frame = serialize_frame(message)] {
    // push_now logs a full queue itself.
    if (connection.push_now(frame) != SendOutcome::queued) deliver_to_user(user, frame);
  };
  // The connection belongs to the user, so both live in the same lane.
  if (!lanes_) {
    deliver();
    return;
  }
  lanes_->submit(lane_of(user_id), std::move(deliver));
}

void ConnectionBroker::wait_for_delivery() const {
  if (!lanes_) return;
  std::vector<std::future<void>> passed;
  for (std::size_t worker = 0; worker < lanes_->workers(); ++worker) {
    std::promise<void> barrier;
    passed.push_back(barrier.get_future());
    lanes_->submit_to_worker(worker, [barrier = std::move(barrier)]() mutable { barrier.set_value(); });
  }
  for (auto& future : passed) future.wait();
}

void ConnectionBroker::subscribe(std::string_view channel_id, std::string_view user_id) {
  insert_member(channel_subscribers_, channel_id, user_id, lane_of(user_id));
  insert_pair(user_subscriptions_, user_id, channel_id);
}

void ConnectionBroker::unsubscribe(std::string_view channel_id, std::string_view user_id) {
  erase_member(channel_subscribers_, channel_id, user_id, lane_of(user_id));
  erase_pair(user_subscriptions_, user_id, channel_id);
}

void ConnectionBroker::subscribe_server(std::string_view server_id, std::string_view user_id) {
  insert_member(server_members_, server_id, user_id, lane_of(user_id));
  insert_pair(user_servers_, user_id, server_id);
}

void ConnectionBroker::unsubscribe_server(std::string_view server_id, std::string_view user_id) {
  erase_member(server_members_, server_id, user_id, lane_of(user_id));
  erase_pair(user_servers_, user_id, server_id);
}

void ConnectionBroker::unsubscribe_all_for_user(std::string_view user_id) {
  const auto lane = lane_of(user_id);
  for (const auto& channel_id : take_set(user_subscriptions_, user_id)) {
    erase_member(channel_subscribers_, channel_id, user_id, lane);
  }
  for (const auto& server_id : take_set(user_servers_, user_id)) erase_member(server_members_, server_id, user_id, lane);
}

std::vector<std::string> ConnectionBroker::get_user_subscriptions(std::string_view user_id) const {
  return copy_set(user_subscriptions_, user_id);
}

std::vector<std::string> ConnectionBroker::get_channel_subscribers(std::string_view channel_id) const {
  return copy_members(channel_subscribers_, channel_id);
}

std::vector<std::string> ConnectionBroker::get_server_members(std::string_view server_id) const {
  return copy_members(server_members_, server_id);
}

std::vector<std::string> ConnectionBroker::get_user_server_memberships(std::string_view user_id) const {
  return copy_set(user_servers_, user_id);
}

}  // namespace tovik::ws
