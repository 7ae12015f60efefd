#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace tovik::ws {

// An id whose hash is already taken, so that finding it in a map does not hash it again.
struct HashedId {
  std::string_view text;
  std::size_t hash = 0;

  friend bool operator==(const std::string& key, const HashedId& id) noexcept { return key == id.text; }
};

// Deliberately not noexcept: the standard library then keeps each key's hash in its node, so a lookup
// walking a bucket compares stored hashes instead of hashing every key it passes.
struct IdHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view id) const { return std::hash<std::string_view>{}(id); }
  std::size_t operator()(const HashedId& id) const { return id.hash; }
};

inline HashedId hashed(std::string_view id) { return {id, IdHash{}(id)}; }

using IdSet = std::unordered_set<std::string, IdHash, std::equal_to<>>;

// A hash map keyed by id text, split into independently locked shards. Callers lock only the shard
// of the key they touch, and never hold a shard while waiting for anything else.
template <class Value, std::size_t ShardCount = 32>
class ShardedMap {
 public:
  using Map = std::unordered_map<std::string, Value, IdHash, std::equal_to<>>;

  struct Shard {
    mutable std::shared_mutex mutex;
    Map map;
  };

  static constexpr std::size_t shard_count = ShardCount;
  static std::size_t shard_index(std::string_view key) { return IdHash{}(key) % ShardCount; }
  static std::size_t shard_index(const HashedId& key) { return key.hash % ShardCount; }

  Shard& shard_for(std::string_view key) { return shards_[shard_index(key)]; }
  const Shard& shard_for(std::string_view key) const { return shards_[shard_index(key)]; }

  std::array<Shard, ShardCount>& shards() { return shards_; }
  const std::array<Shard, ShardCount>& shards() const { return shards_; }

 private:
  std::array<Shard, ShardCount> shards_;
};

}  // namespace tovik::ws
