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
#include "server/base/text_map.hpp"
#include "server/http/message.hpp"

namespace tovik {

// A fixed-window hit counter per key, in memory. A key's window starts at its first hit after the
// previous window ran out and lasts `window` seconds; refused hits are counted too.
//
//   RateLimiter limiter(120, 60);
//   if (auto hit = limiter.check(address); !hit) return too_many_requests(hit.retry_after);
//
// At most `max_keys` keys are held, and a full table never refuses a key it does not hold: a new
// key makes room by dropping run-out windows first and then the entries worth least (the fewest hits
// counted, the oldest window among equal counts). A flood of new keys thus only dilutes counts: it
// cannot lock everyone else out, and the keys over their limit, which hold the most hits, are the
// last to go. The table is split into shards that each hold their share of the keys and make room
// on their own, under their own lock, a batch at a time, so a flood at the bound costs one pass over
// one shard per batch of newcomers.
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
  // Live entries dropped so far to make room for new keys.
  std::uint64_t evictions() const { return evictions_.load(std::memory_order_relaxed); }

 private:
  struct WindowEntry {
    std::chrono::steady_clock::time_point window_start;
    std::uint32_t count = 0;
  };
  struct Shard {
    mutable std::mutex mutex;
    // Open addressing: a lookup among 100,000 addresses touches one or two cache lines, where the
    // node-based map spent a third of the limit's time in cache misses.
    boost::unordered_flat_map<std::string, WindowEntry, TextHash, std::equal_to<>> entries;
  };
  static constexpr std::size_t shard_count = 32;
  static constexpr std::size_t keys_per_shard = max_keys / shard_count;
  // Live entries dropped at once when a full shard has no run-out window: room for this many
  // newcomers before the shard is scanned again.
  static constexpr std::size_t eviction_batch = keys_per_shard / 32;

  Shard& shard_for(std::string_view key);
  const Shard& shard_for(std::string_view key) const;
  bool expired(const WindowEntry& entry, std::chrono::steady_clock::time_point now) const;
  Hit refused_until_end_of(const WindowEntry& entry, std::chrono::steady_clock::time_point now) const;
  // Called with the shard's lock held, when it is full.
  void make_room(Shard& shard, std::chrono::steady_clock::time_point now);
  std::size_t remove_expired(Shard& shard, std::chrono::steady_clock::time_point now);

  std::uint32_t max_requests_;
  std::chrono::steady_clock::duration window_;
  Clock clock_;
  std::array<Shard, shard_count> shards_;
  std::atomic<std::size_t> key_count_{0};
  std::atomic<std::uint64_t> evictions_{0};
};

// The client address a request is counted under: the last "x-forwarded-for" entry when proxies
// are trusted and it is a plain IP address, else the connection peer, else "unknown".
std::string get_client_ip(const http::Request& request, bool trust_proxy);

// The key a client address is limited under: an IPv4 address as it is, an IPv4-mapped IPv6 address
// as its IPv4 address, any other IPv6 address as its /64 network ("2001:db8:1:2::/64", one host's
// usual allocation, so that one host cannot count as millions of clients); other text as it is.
std::string limit_key(std::string_view client_ip);

// Route layers: the 429 answer when the caller (`client`, limit_key of get_client_ip of the request)
// is over the general or sign-in limit, nothing when the request may go on.
std::optional<http::Response> api_rate_limit(const AppState& state, std::string_view client);
std::optional<http::Response> auth_rate_limit(const AppState& state, std::string_view client);

}  // namespace tovik
