/*
 * Keeps call records in a sharded table, each lookup, insert or removal locking the one shard its
 * conversation id falls in. Both inserting paths take inserts_ before a shard lock, and the search
 * for a user's other calls walks the shards one after another.
 */
#include "server/ws/dm_call_registry.hpp"

namespace tovik::ws {

std::optional<DmCallRef> DmCallRegistry::get(std::string_view dm_channel_id) const {
  const auto& shard = calls_.shard_for(dm_channel_id);
  std::shared_lock lock(shard.mutex);
  const auto found = shard.map.find(dm_channel_id);
  if (found == shard.map.end()) return std::nullopt;
  // The lock moves into the reference, so the record cannot be changed or erased while the caller
  // reads it.
  return DmCallRef(std::move(lock), found->second);
}

std::optional<DmCallState> DmCallRegistry::remove(std::string_view dm_channel_id) {
  auto& shard = calls_.shard_for(dm_channel_id);
  std::unique_lock lock(shard.mutex);
  const auto found = shard.map.find(dm_channel_id);
  if (found == shard.map.end()) return std::nullopt;
  DmCallState call = std::move(found->second);
  shard.map.erase(found);
  return call;
}

bool DmCallRegistry::insert(std::string_view dm_channel_id, DmCallState call) {
  std::lock_guard inserting(inserts_);
  auto& shard = calls_.shard_for(dm_channel_id);
  std::unique_lock lock(shard.mutex);
  return shard.map.try_emplace(std::string(dm_channel_id), std::move(call)).second;
}

bool DmCallRegistry::in_other_call(std::string_view user_id, std::string_view dm_channel_id) const {
  bool found = false;
  // The shards are read at different moments, so the answer is firm only while inserts_ keeps new
  // calls out, as in start.
  for_each([&](std::string_view id, const DmCallState& call) {
    if (id != dm_channel_id && (call.caller_id == user_id || call.callee_id == user_id)) found = true;
  });
  return found;
}

// Removals may run meanwhile; they only free users, so a check that passed stays true until the insert.
DmCallRegistry::CallStart DmCallRegistry::start(std::string_view dm_channel_id, DmCallState call) {
  std::lock_guard inserting(inserts_);
  // The temporary reference drops its read lock when this condition ends; kept longer, it would
  // block the write lock taken below on the same shard.
  if (get(dm_channel_id)) return CallStart::call_exists;
  if (in_other_call(call.caller_id, dm_channel_id)) return CallStart::caller_busy;
  if (in_other_call(call.callee_id, dm_channel_id)) return CallStart::callee_busy;
  auto& shard = calls_.shard_for(dm_channel_id);
  std::unique_lock lock(shard.mutex);
  shard.map.try_emplace(std::string(dm_channel_id), std::move(call));
  return CallStart::started;
}

}  // namespace tovik::ws
