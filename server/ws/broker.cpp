#include "server/ws/broker.hpp"

#include <algorithm>
#include <cstdio>

#include "server/base/log.hpp"
#include "shared/json/writer.hpp"

namespace tovik::ws {

namespace {

constexpr std::string_view full_queue_line =
    "ws send buffer full; dropping message for stalled connection";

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

IdSet take_set(ShardedMap<IdSet>& map, std::string_view key) {
  auto& shard = map.shard_for(key);
  std::unique_lock lock(shard.mutex);
  const auto found = shard.map.find(key);
  if (found == shard.map.end()) return {};
  IdSet taken = std::move(found->second);
  shard.map.erase(found);
  return taken;
}

}  // namespace

OutboundFrame serialize_frame(const model::WsServerMessage& message) {
  return std::make_shared<const std::string>(json::to_json(message));
}

// The handle's last copy going away ends the queue for its writer.
struct WsSender::Handle {
  explicit Handle(std::shared_ptr<FrameQueue> q) : queue(std::move(q)) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { queue->end_of_senders(); }

  std::shared_ptr<FrameQueue> queue;
};

SendOutcome WsSender::send(const model::WsServerMessage& message) const {
  return send_frame(serialize_frame(message));
}

SendOutcome WsSender::send_frame(OutboundFrame frame) const {
  const auto outcome = handle_->queue->push(std::move(frame));
  if (outcome == SendOutcome::full) log::line(full_queue_line);
  return outcome;
}

FrameReceiver::~FrameReceiver() {
  if (queue_) queue_->close();
}

NewConnection ConnectionBroker::add_connection(std::string_view user_id) {
  auto queue = std::make_shared<FrameQueue>();
  WsSender sender(std::make_shared<WsSender::Handle>(queue));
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
  user.disconnected = Disconnect{Clock::now(), generation};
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
  return Clock::now() - found->second.disconnected->at < duration;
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
  const auto& shard = users_.shard_for(user_id);
  std::shared_lock lock(shard.mutex);
  const auto found = shard.map.find(user_id);
  if (found == shard.map.end()) return;
  for (const auto& connection : found->second.connections) connection.send_frame(frame);
}

void ConnectionBroker::broadcast_frame(const std::vector<std::string>& user_ids, const OutboundFrame& frame) const {
  for (const auto& user_id : user_ids) send_frame_to_user(user_id, frame);
}

void ConnectionBroker::broadcast_to_channel(std::string_view channel_id,
                                            const model::WsServerMessage& message) const {
  const auto recipients = copy_set(channel_subscribers_, channel_id);
  if (recipients.empty()) return;
  broadcast_frame(recipients, serialize_frame(message));
}

void ConnectionBroker::broadcast_to_server(std::string_view server_id,
                                           const model::WsServerMessage& message) const {
  const auto recipients = copy_set(server_members_, server_id);
  if (recipients.empty()) return;
  broadcast_frame(recipients, serialize_frame(message));
}

void ConnectionBroker::subscribe(std::string_view channel_id, std::string_view user_id) {
  insert_pair(channel_subscribers_, channel_id, user_id);
  insert_pair(user_subscriptions_, user_id, channel_id);
}

void ConnectionBroker::unsubscribe(std::string_view channel_id, std::string_view user_id) {
  erase_pair(channel_subscribers_, channel_id, user_id);
  erase_pair(user_subscriptions_, user_id, channel_id);
}

void ConnectionBroker::subscribe_server(std::string_view server_id, std::string_view user_id) {
  insert_pair(server_members_, server_id, user_id);
  insert_pair(user_servers_, user_id, server_id);
}

void ConnectionBroker::unsubscribe_server(std::string_view server_id, std::string_view user_id) {
  erase_pair(server_members_, server_id, user_id);
  erase_pair(user_servers_, user_id, server_id);
}

void ConnectionBroker::unsubscribe_all_for_user(std::string_view user_id) {
  for (const auto& channel_id : take_set(user_subscriptions_, user_id)) {
    erase_pair(channel_subscribers_, channel_id, user_id);
  }
  for (const auto& server_id : take_set(user_servers_, user_id)) erase_pair(server_members_, server_id, user_id);
}

std::vector<std::string> ConnectionBroker::get_user_subscriptions(std::string_view user_id) const {
  return copy_set(user_subscriptions_, user_id);
}

std::vector<std::string> ConnectionBroker::get_channel_subscribers(std::string_view channel_id) const {
  return copy_set(channel_subscribers_, channel_id);
}

std::vector<std::string> ConnectionBroker::get_server_members(std::string_view server_id) const {
  return copy_set(server_members_, server_id);
}

std::vector<std::string> ConnectionBroker::get_user_server_memberships(std::string_view user_id) const {
  return copy_set(user_servers_, user_id);
}

std::optional<DmCallRef> ConnectionBroker::get_dm_call(std::string_view dm_channel_id) const {
  const auto& shard = dm_calls_.shard_for(dm_channel_id);
  std::shared_lock lock(shard.mutex);
  const auto found = shard.map.find(dm_channel_id);
  if (found == shard.map.end()) return std::nullopt;
  return DmCallRef(std::move(lock), found->second);
}

std::optional<DmCallState> ConnectionBroker::remove_dm_call(std::string_view dm_channel_id) {
  auto& shard = dm_calls_.shard_for(dm_channel_id);
  std::unique_lock lock(shard.mutex);
  const auto found = shard.map.find(dm_channel_id);
  if (found == shard.map.end()) return std::nullopt;
  DmCallState call = std::move(found->second);
  shard.map.erase(found);
  return call;
}

bool ConnectionBroker::insert_dm_call(std::string_view dm_channel_id, DmCallState call) {
  std::lock_guard inserting(dm_call_inserts_);
  auto& shard = dm_calls_.shard_for(dm_channel_id);
  std::unique_lock lock(shard.mutex);
  return shard.map.try_emplace(std::string(dm_channel_id), std::move(call)).second;
}

bool ConnectionBroker::in_other_dm_call(std::string_view user_id, std::string_view dm_channel_id) const {
  bool found = false;
  for_each_dm_call([&](std::string_view id, const DmCallState& call) {
    if (id != dm_channel_id && (call.caller_id == user_id || call.callee_id == user_id)) found = true;
  });
  return found;
}

// Removals may run meanwhile; they only free users, so a check that passed stays true until the insert.
ConnectionBroker::CallStart ConnectionBroker::start_dm_call(std::string_view dm_channel_id, DmCallState call) {
  std::lock_guard inserting(dm_call_inserts_);
  if (get_dm_call(dm_channel_id)) return CallStart::call_exists;
  if (in_other_dm_call(call.caller_id, dm_channel_id)) return CallStart::caller_busy;
  if (in_other_dm_call(call.callee_id, dm_channel_id)) return CallStart::callee_busy;
  auto& shard = dm_calls_.shard_for(dm_channel_id);
  std::unique_lock lock(shard.mutex);
  shard.map.try_emplace(std::string(dm_channel_id), std::move(call));
  return CallStart::started;
}

}  // namespace tovik::ws
