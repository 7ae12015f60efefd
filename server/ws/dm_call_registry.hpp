#pragma once

// The direct calls in progress, one per conversation, kept in memory beside the broker's connections
// (ConnectionBroker::dm_calls()).
//
// Usage:
//
//   auto& calls = state.broker->dm_calls();
//   switch (calls.start(dm_channel_id, DmCallState{caller, callee, now, caller_sender, std::nullopt, false})) {
//     case DmCallRegistry::CallStart::started: ...            // the callee's phone rings
//     case DmCallRegistry::CallStart::caller_busy: ...        // refused, nothing stored
//   }
//   if (auto call = calls.get(dm_channel_id)) use((*call)->callee_id);   // holds a read lock: let go
//   calls.update(dm_channel_id, [&](DmCallState& call) { call.accepted = true; });
//   auto ended = calls.remove_if(dm_channel_id, [&](const DmCallState& call) { return same(call); });
//
// Nobody is ever in two calls: every insert takes one lock together with its checks. Every operation
// may be called from any thread.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "server/ws/broker.hpp"
#include "server/ws/sharded_map.hpp"

namespace tovik::ws {

// One direct call in progress.
struct DmCallState {
  std::string caller_id;
  std::string callee_id;
  std::chrono::steady_clock::time_point started_at;
  std::optional<WsSender> caller_connection;
  std::optional<WsSender> callee_connection;  // absent while the call rings
  bool accepted = false;
};

// Read access to one call record; holds that part of the call table's read lock while alive, so it
// must be let go before the call table is changed.
class DmCallRef {
 public:
  DmCallRef(std::shared_lock<std::shared_mutex> lock, const DmCallState& call)
      : lock_(std::move(lock)), call_(&call) {}
  const DmCallState& operator*() const { return *call_; }
  const DmCallState* operator->() const { return call_; }

 private:
  std::shared_lock<std::shared_mutex> lock_;
  const DmCallState* call_;
};

class DmCallRegistry {
 public:
  std::optional<DmCallRef> get(std::string_view dm_channel_id) const;
  std::optional<DmCallState> remove(std::string_view dm_channel_id);
  // Stores the call only when the conversation has none; false when one exists.
  bool insert(std::string_view dm_channel_id, DmCallState call);
  // Stores a new call unless the conversation has one already or one of its two users takes part in
  // a call of another conversation, ringing or active. Every insert takes the same lock, so the checks
  // and the insert are one step and nobody is ever in two calls.
  enum class CallStart : std::uint8_t { started, call_exists, caller_busy, callee_busy };
  CallStart start(std::string_view dm_channel_id, DmCallState call);
  // Whether the user is the caller or callee of a call in a conversation other than `dm_channel_id`.
  bool in_other_call(std::string_view user_id, std::string_view dm_channel_id) const;
  // Changes the conversation's call in place under its write lock; false when there is none.
  template <class Update>
  bool update(std::string_view dm_channel_id, Update&& update);
  // Removes and returns the conversation's call only when `predicate` holds for it, under one write
  // lock; nothing when there is none or the predicate refuses.
  template <class Predicate>
  std::optional<DmCallState> remove_if(std::string_view dm_channel_id, Predicate&& predicate);
  // Visits every call, one part of the table at a time, under that part's read lock.
  template <class Visit>
  void for_each(Visit&& visit) const;

 private:
  ShardedMap<DmCallState> calls_;
  std::mutex inserts_;  // held by every insert, with its checks
};

template <class Update>
bool DmCallRegistry::update(std::string_view dm_channel_id, Update&& update) {
  auto& shard = calls_.shard_for(dm_channel_id);
  std::unique_lock lock(shard.mutex);
  const auto found = shard.map.find(dm_channel_id);
  if (found == shard.map.end()) return false;
  std::forward<Update>(update)(found->second);
  return true;
}

template <class Predicate>
std::optional<DmCallState> DmCallRegistry::remove_if(std::string_view dm_channel_id, Predicate&& predicate) {
  auto& shard = calls_.shard_for(dm_channel_id);
  std::unique_lock lock(shard.mutex);
  const auto found = shard.map.find(dm_channel_id);
  if (found == shard.map.end() || !std::forward<Predicate>(predicate)(std::as_const(found->second))) {
    return std::nullopt;
  }
  DmCallState call = std::move(found->second);
  shard.map.erase(found);
  return call;
}

template <class Visit>
void DmCallRegistry::for_each(Visit&& visit) const {
  for (const auto& shard : calls_.shards()) {
    std::shared_lock lock(shard.mutex);
    for (const auto& [dm_channel_id, call] : shard.map) visit(dm_channel_id, call);
  }
}

}  // namespace tovik::ws
