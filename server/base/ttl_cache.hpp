#pragma once

// Bounded in-memory caches whose entries expire a fixed time after they were stored.
//
//   TtlCache<std::string> names(1'000, std::chrono::seconds(60));          // at most 1,000 entries
//   TtlCache<std::string> pages({.entries = 1'000, .bytes = 4 << 20}, std::chrono::seconds(60),
//                               [](const std::string& page) { return page.size(); });
//   pages.insert(key, page);   // evicts until the new entry fits both bounds
//   auto hit = pages.get(key); // nullopt when absent or expired
//
// The byte count of an entry is its key (held twice: the map and the order), what `weigh` says of
// its value and a fixed share for the bookkeeping around them, so the count stays an upper bound of
// what the cache holds for whatever keys and values it is given.

#include <chrono>
#include <cstddef>
#include <functional>
#include <limits>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "server/base/clock.hpp"
#include "shared/model/responses.hpp"

namespace tovik {

// Reading does not extend an entry. When full, expired entries go first, then the oldest ones, until
// the new entry fits; an entry larger than the byte bound by itself is not stored. Safe for
// concurrent use.
template <class Value>
class TtlCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using Weigh = std::function<std::size_t(const Value&)>;

  struct Bounds {
    std::size_t entries = 0;
    std::size_t bytes = std::numeric_limits<std::size_t>::max();
  };

  // What each entry counts beyond its key and value: the map node, the order's node and the two
  // string headers.
  static constexpr std::size_t entry_overhead = 160;

  TtlCache(std::size_t capacity, std::chrono::seconds time_to_live, Clock clock = {})
      : TtlCache(Bounds{.entries = capacity}, time_to_live, {}, std::move(clock)) {}

  TtlCache(Bounds bounds, std::chrono::seconds time_to_live, Weigh weigh, Clock clock = {})
      : bounds_(bounds),
        time_to_live_(time_to_live),
        weigh_(weigh ? std::move(weigh) : Weigh([](const Value&) { return sizeof(Value); })),
        clock_(clock ? std::move(clock) : Clock(tovik::Clock{}.monotonic)) {}

  std::optional<Value> get(std::string_view key) const {
    std::lock_guard lock(mutex_);
    auto found = entries_.find(std::string(key));
    if (found == entries_.end() || found->second.expires_at <= clock_()) return std::nullopt;
    return found->second.value;
  }

  void insert(std::string key, Value value) {
    std::lock_guard lock(mutex_);
    const auto now = clock_();
    if (auto found = entries_.find(key); found != entries_.end()) drop(found);
    const std::size_t weight = 2 * key.size() + weigh_(value) + entry_overhead;
    if (bounds_.entries == 0 || weight > bounds_.bytes) return;
    evict_for(weight, now);
    order_.push_back(key);
    bytes_ += weight;
    entries_.insert_or_assign(std::move(key),
                              Entry{std::move(value), now + time_to_live_, std::prev(order_.end()), weight});
  }

  void remove(std::string_view key) {
    std::lock_guard lock(mutex_);
    if (auto found = entries_.find(std::string(key)); found != entries_.end()) drop(found);
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
  }

  // The byte count of every entry held now, expired ones included until they are evicted.
  std::size_t bytes() const {
    std::lock_guard lock(mutex_);
    return bytes_;
  }

  const Bounds& bounds() const { return bounds_; }

 private:
  struct Entry {
    Value value;
    std::chrono::steady_clock::time_point expires_at;
    std::list<std::string>::iterator position;
    std::size_t weight;
  };
  using Entries = std::unordered_map<std::string, Entry>;

  // Entries are ordered by insertion, and so by expiry.
  void evict_for(std::size_t weight, std::chrono::steady_clock::time_point now) {
    while (!order_.empty() && entries_.at(order_.front()).expires_at <= now) drop(entries_.find(order_.front()));
    while (!order_.empty() && (entries_.size() >= bounds_.entries || bytes_ + weight > bounds_.bytes))
      drop(entries_.find(order_.front()));
  }

  void drop(typename Entries::iterator entry) {
    bytes_ -= entry->second.weight;
    order_.erase(entry->second.position);
    entries_.erase(entry);
  }

  Bounds bounds_;
  std::chrono::steady_clock::duration time_to_live_;
  Weigh weigh_;
  Clock clock_;
  mutable std::mutex mutex_;
  Entries entries_;
  std::list<std::string> order_;
  std::size_t bytes_ = 0;
};

using model::LinkPreviewData;

// Canonical page address -> the page's preview (its `url` left empty: each answer carries the
// address its request gave), or nullopt for a page known to give none.
class LinkPreviewCache : public TtlCache<std::optional<LinkPreviewData>> {
 public:
  static constexpr Bounds default_bounds{.entries = 10'000, .bytes = 32 * 1024 * 1024};
  static constexpr std::chrono::seconds default_time_to_live{3600};

  explicit LinkPreviewCache(Bounds bounds = default_bounds, std::chrono::seconds time_to_live = default_time_to_live,
                            Clock clock = {})
      : TtlCache(bounds, time_to_live, &weigh_preview, std::move(clock)) {}

  static std::size_t weigh_preview(const std::optional<LinkPreviewData>& preview) {
    std::size_t bytes = sizeof(preview);
    if (!preview) return bytes;
    bytes += preview->url.size();
    for (const auto* field : {&preview->title, &preview->description, &preview->image_url, &preview->site_name})
      if (*field) bytes += (*field)->size();
    return bytes;
  }
};

// Allowed enclave hosts of the attested-AI relay.
class EnclaveHostsCache : public TtlCache<std::vector<std::string>> {
 public:
  using TtlCache::TtlCache;
};

}  // namespace tovik
