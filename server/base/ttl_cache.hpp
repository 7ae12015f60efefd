#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tovik {

// A bounded in-memory cache whose entries expire a fixed time after they were stored; reading
// does not extend them. When full, expired entries go first, then the oldest one. Safe for
// concurrent use.
template <class Value>
class TtlCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  TtlCache(std::size_t capacity, std::chrono::seconds time_to_live, Clock clock = {})
      : capacity_(capacity),
        time_to_live_(time_to_live),
        clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })) {}

  std::optional<Value> get(std::string_view key) const {
    std::lock_guard lock(mutex_);
    auto found = entries_.find(std::string(key));
    if (found == entries_.end() || found->second.expires_at <= clock_()) return std::nullopt;
    return found->second.value;
  }

  void insert(std::string key, Value value) {
    std::lock_guard lock(mutex_);
    const auto now = clock_();
    if (auto found = entries_.find(key); found != entries_.end()) {
      order_.erase(found->second.position);
      entries_.erase(found);
    }
    evict_for_one(now);
    if (capacity_ == 0) return;
    order_.push_back(key);
    entries_.insert_or_assign(std::move(key), Entry{std::move(value), now + time_to_live_, std::prev(order_.end())});
  }

  void remove(std::string_view key) {
    std::lock_guard lock(mutex_);
    if (auto found = entries_.find(std::string(key)); found != entries_.end()) {
      order_.erase(found->second.position);
      entries_.erase(found);
    }
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
  }

 private:
  struct Entry {
    Value value;
    std::chrono::steady_clock::time_point expires_at;
    std::list<std::string>::iterator position;
  };

  // Entries are ordered by insertion, and so by expiry.
  void evict_for_one(std::chrono::steady_clock::time_point now) {
    while (!order_.empty() && entries_.at(order_.front()).expires_at <= now) drop_oldest();
    while (!order_.empty() && entries_.size() >= capacity_) drop_oldest();
  }

  void drop_oldest() {
    entries_.erase(order_.front());
    order_.pop_front();
  }

  std::size_t capacity_;
  std::chrono::steady_clock::duration time_to_live_;
  Clock clock_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
  std::list<std::string> order_;
};

// The link-preview record as the cache keeps it.
struct LinkPreviewData {
  std::string url;
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::optional<std::string> image_url;
  std::optional<std::string> site_name;
};

// URL text -> the preview, or nullopt for a URL known to give none.
class LinkPreviewCache : public TtlCache<std::optional<LinkPreviewData>> {
 public:
  using TtlCache::TtlCache;
};

// Allowed enclave hosts of the attested-AI relay.
class EnclaveHostsCache : public TtlCache<std::vector<std::string>> {
 public:
  using TtlCache::TtlCache;
};

}  // namespace tovik
