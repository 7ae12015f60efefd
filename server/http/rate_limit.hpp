#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/unordered/unordered_flat_map.hpp>

#include "server/base/app_state.hpp"
#include "server/http/message.hpp"

namespace tovik {

// A fixed-window hit counter per key, in memory. A key's window starts at its first hit after the
// previous window ran out and lasts `window` seconds; refused hits are counted too. At most
// `max_keys` keys are held; a new key is refused when the map is full even after a sweep.
//
//   RateLimiter limiter(120, 60);
//   if (auto hit = limiter.check(address); !hit) return too_many_requests(hit.retry_after);
//
// A full map stays cheap: the key count is one atomic, and a new key at the cap sweeps the map only
// once the earliest window held can have run out, and one sweeper at a time, so a flood of new keys
// against a full map of live windows costs a lookup each.
class RateLimiter {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::size_t max_keys = 100'000;

  // The verdict on one hit: true when it is allowed; a refused hit carries the wait.
  struct Hit {
    bool allowed = true;
    // When refused: the whole seconds (at least 1) until the key's window runs out and frees a slot.
    std::chrono::seconds retry_after{0};
    explicit operator bool() const { return allowed; }
  };

  RateLimiter(std::uint32_t max_requests, std::uint64_t window_seconds, Clock clock = {});

  // Counts one hit.
  Hit check(std::string_view key);
  // True when a check now would be refused for the count alone; counts and creates nothing.
  bool peek(std::string_view key) const;
  // Takes back one hit of the key's current window (an attempt that decided nothing).
  void give_back(std::string_view key);
  void reset(std::string_view key);
  // Removes every entry whose window has run out.
  void cleanup();
  std::size_t size() const;
  // Whole-map sweeps run so far, by cleanup() and by checks of new keys at the cap.
  std::uint64_t sweeps() const { return sweeps_.load(std::memory_order_relaxed); }

 private:
  struct WindowEntry {
    std::chrono::steady_clock::time_point window_start;
    std::uint32_t count = 0;
  };
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
  };
  struct Shard {
    mutable std::mutex mutex;
    // Open addressing: a lookup among 100,000 addresses touches one or two cache lines, where the
    // node-based map spent a third of the limit's time in cache misses.
    boost::unordered_flat_map<std::string, WindowEntry, KeyHash, std::equal_to<>> entries;
  };
  static constexpr std::size_t shard_count = 32;

  Shard& shard_for(std::string_view key);
  const Shard& shard_for(std::string_view key) const;
  bool expired(const WindowEntry& entry, std::chrono::steady_clock::time_point now) const;
  Hit refused_until_end_of(const WindowEntry& entry, std::chrono::steady_clock::time_point now) const;
  // Sweeps when some window held can have run out by now; false when the sweep was skipped.
  bool sweep_if_useful();
  void sweep(std::chrono::steady_clock::time_point now);
  void lower_earliest_end(std::chrono::steady_clock::time_point end);

  std::uint32_t max_requests_;
  std::chrono::steady_clock::duration window_;
  Clock clock_;
  std::array<Shard, shard_count> shards_;
  std::atomic<std::size_t> key_count_{0};
  // No held window ends before this instant (ticks of the steady clock): a lower bound, lowered by
  // every new entry and set exactly by every sweep.
  std::atomic<std::chrono::steady_clock::rep> earliest_end_;
  std::mutex sweep_mutex_;
  std::atomic<std::uint64_t> sweeps_{0};
};

// The client address a request is counted under: the last "x-forwarded-for" entry when proxies
// are trusted and it is a plain IP address, else the connection peer, else "unknown".
std::string get_client_ip(const http::Request& request, bool trust_proxy);

// Route layers: the 429 answer when the caller's address (`client`, get_client_ip of the request) is
// over the general or sign-in limit, nothing when the request may go on.
std::optional<http::Response> api_rate_limit(const AppState& state, std::string_view client);
std::optional<http::Response> auth_rate_limit(const AppState& state, std::string_view client);

}  // namespace tovik
