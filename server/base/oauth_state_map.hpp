#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace tovik {

// External sign-in hand-offs: state text -> (text, creation instant). Safe for concurrent use.
class OAuthStateMap {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  struct Entry {
    std::string value;
    Instant created_at;
  };

  void insert(std::string state, std::string value, Instant created_at = std::chrono::steady_clock::now()) {
    std::lock_guard lock(mutex_);
    entries_.insert_or_assign(std::move(state), Entry{std::move(value), created_at});
  }

  std::optional<Entry> get(std::string_view state) const {
    std::lock_guard lock(mutex_);
    auto found = entries_.find(std::string(state));
    if (found == entries_.end()) return std::nullopt;
    return found->second;
  }

  // Removes the entry and returns it.
  std::optional<Entry> take(std::string_view state) {
    std::lock_guard lock(mutex_);
    auto found = entries_.find(std::string(state));
    if (found == entries_.end()) return std::nullopt;
    Entry entry = std::move(found->second);
    entries_.erase(found);
    return entry;
  }

  // Drops every entry created more than `max_age` before `now`.
  void remove_older_than(std::chrono::steady_clock::duration max_age, Instant now = std::chrono::steady_clock::now()) {
    std::lock_guard lock(mutex_);
    std::erase_if(entries_, [&](const auto& item) { return now - item.second.created_at > max_age; });
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace tovik
