/*
 * Counts requests per key in fixed time windows and turns a count over the limit into a 429
 * answer. An address is taken from the last forwarded entry or from the peer, limit_key folds it
 * into the key to count under, and the route layers hand such a key to check on their own limiter.
 * A key hashes to one shard, whose mutex guards its entries, while the atomic totals are read
 * without a lock. A full shard drops entries before it takes in a new key.
 */
#include "server/http/rate_limit.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "server/http/refusal.hpp"

namespace tovik {

namespace {

using TimePoint = std::chrono::steady_clock::time_point;

}  // namespace

// An empty `clock` falls back to `monotonic` of a default tovik::Clock; the name is qualified
// because plain Clock means the std::function alias inside this class.
RateLimiter::RateLimiter(std::uint32_t max_requests, std::uint64_t window_seconds, Clock clock)
    : max_requests_(max_requests),
      window_(std::chrono::seconds(window_seconds)),
      clock_(clock ? std::move(clock) : Clock(tovik::Clock{}.monotonic)) {}

// A key's entry lives in one shard's map, so each call must pick the same shard for it: with 32
// shards, a hash of 70 selects shard 6.
RateLimiter::Shard& RateLimiter::shard_for(std::string_view key) {
  return shards_[TextHash{}(key) % shard_count];
}

const RateLimiter::Shard& RateLimiter::shard_for(std::string_view key) const {
  return shards_[TextHash{}(key) % shard_count];
}

// A 60 s window still holds at exactly 60 s. A `now` before the start counts as zero elapsed:
// check reads the clock before it waits for the lock, so another thread may have stored a later
// start meanwhile.
bool RateLimiter::expired(const WindowEntry& entry, TimePoint now) const {
  auto elapsed = now > entry.window_start ? now - entry.window_start : std::chrono::steady_clock::duration::zero();
  return elapsed > window_;
}

std::size_t RateLimiter::size() const { return key_count_.load(std::memory_order_relaxed); }

RateLimiter::Hit RateLimiter::refused_until_end_of(const WindowEntry& entry, TimePoint now) const {
  // The window holds its hits up to and including its last instant; the next one is free.
  const auto left = entry.window_start + window_ - now;
  // With 49.5 s left this gives 50, and with exactly 50 s left 51, because a retry at the last
  // instant would still fall inside the window.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(left) + std::chrono::seconds(1);
  return Hit{false, std::max(seconds, std::chrono::seconds(1))};
}

// The caller must hold the shard's lock. The shared total drops by the number erased, which lets
// size() answer without visiting the shards.
std::size_t RateLimiter::remove_expired(Shard& shard, TimePoint now) {
  const std::size_t removed =
      boost::unordered::erase_if(shard.entries, [&](const auto& entry) { return expired(entry.second, now); });
  key_count_.fetch_sub(removed, std::memory_order_relaxed);
  return removed;
}

void RateLimiter::make_room(Shard& shard, TimePoint now) {
  const std::size_t expired_removed = remove_expired(shard, now);
  if (expired_removed >= eviction_batch) return;
  // Too few windows have run out for a batch: the rest of it are the live entries worth least, the
  // fewest hits first and, among equal counts, the oldest windows (the nearest to running out).
  using Worth = std::pair<std::uint32_t, TimePoint>;
  std::vector<Worth> worth;
  worth.reserve(shard.entries.size());
  for (const auto& [key, entry] : shard.entries) worth.emplace_back(entry.count, entry.window_start);
  // A batch is 97 entries (3125 keys per shard / 32), so if 30 had run out, 67 live ones go as
  // well.
  const std::size_t batch = std::min(eviction_batch - expired_removed, worth.size());
  if (batch == 0) return;
  // A full sort is not needed: this puts the `batch` smallest pairs first, with the largest of
  // them at batch - 1.
  std::nth_element(worth.begin(), worth.begin() + static_cast<std::ptrdiff_t>(batch - 1), worth.end());
  const Worth last_dropped = worth[batch - 1];
  // Everything worth less than the batch's last goes, then as many worth the same as the batch has
  // room left for.
  const std::size_t below = static_cast<std::size_t>(
      std::count_if(worth.begin(), worth.begin() + static_cast<std::ptrdiff_t>(batch), [&](const Worth& w) { return w < last_dropped; }));
  // For a batch of 3 and worths 1, 2, 2, 2, one entry lies below the last dropped, so two of the
  // three equal ones go. Without this cap all ties would be erased.
  std::size_t equal_room = batch - below;
  const std::size_t removed = boost::unordered::erase_if(shard.entries, [&](const auto& item) {
    const Worth w{item.second.count, item.second.window_start};
    if (w < last_dropped) return true;
    if (w == last_dropped && equal_room > 0) {
      --equal_room;
      return true;
    }
    return false;
  });
  key_count_.fetch_sub(removed, std::memory_order_relaxed);
  evictions_.fetch_add(removed, std::memory_order_relaxed);
}

RateLimiter::Hit RateLimiter::check(std::string_view key) {
  const auto at = clock_();
  Shard& shard = shard_for(key);
  std::lock_guard lock(shard.mutex);
  auto found = shard.entries.find(key);
  if (found == shard.entries.end()) {
    if (shard.entries.size() >= keys_per_shard) make_room(shard, at);
    // The iterator is taken afresh because the table may have changed in make_room. The count
    // starts at 0 since the shared path below adds this hit.
    found = shard.entries.try_emplace(std::string(key), WindowEntry{at, 0}).first;
    key_count_.fetch_add(1, std::memory_order_relaxed);
  }
  WindowEntry& entry = found->second;
  // A run-out window restarts in place with this hit as its first, so the number of keys does not
  // change.
  if (expired(entry, at)) {
    entry.window_start = at;
    entry.count = 1;
    return Hit{};
  }
  // The count stops at its top value; wrapping to 0 would admit a key that is over its limit.
  if (entry.count < UINT32_MAX) ++entry.count;
  if (entry.count <= max_requests_) return Hit{};
  return refused_until_end_of(entry, at);
}

bool RateLimiter::peek(std::string_view key) const {
  const Shard& shard = shard_for(key);
  std::lock_guard lock(shard.mutex);
  auto found = shard.entries.find(key);
  if (found == shard.entries.end()) return false;
  if (expired(found->second, clock_())) return false;
  // A check adds its hit before comparing, so with a limit of 5 a stored count of 5 already means
  // refusal.
  return found->second.count >= max_requests_;
}

void RateLimiter::give_back(std::string_view key) {
  Shard& shard = shard_for(key);
  std::lock_guard lock(shard.mutex);
  auto found = shard.entries.find(key);
  if (found == shard.entries.end() || expired(found->second, clock_())) return;
  // Decrementing a count of 0 would wrap to the top value and block the key for the rest of the
  // window.
  if (found->second.count > 0) --found->second.count;
}

void RateLimiter::reset(std::string_view key) {
  Shard& shard = shard_for(key);
  std::lock_guard lock(shard.mutex);
  if (auto found = shard.entries.find(key); found != shard.entries.end()) {
    shard.entries.erase(found);
    key_count_.fetch_sub(1, std::memory_order_relaxed);
  }
}

void RateLimiter::cleanup() {
  const auto at = clock_();
  // Only one shard is locked at a time, so checks on the others can go on during the sweep.
  for (auto& shard : shards_) {
    std::lock_guard lock(shard.mutex);
    remove_expired(shard, at);
  }
}

namespace {

bool printable_header_text(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    auto byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 0x20 && byte <= 0x7E);
  });
}

std::string_view trim_blanks(std::string_view text) {
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// The standard text form of an IPv4 or IPv6 address, or nothing when `text` is neither.
std::optional<std::string> canonical_ip(std::string_view text) {
  // INET6_ADDRSTRLEN includes the terminator, so longer text cannot be an address and would
  // overrun the buffer that inet_pton needs terminated.
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  char terminated[INET6_ADDRSTRLEN];
  text.copy(terminated, text.size());
  terminated[text.size()] = '\0';
  unsigned char bytes[16];
  char out[INET6_ADDRSTRLEN];
  if (inet_pton(AF_INET, terminated, bytes) == 1) {
    return std::string(inet_ntop(AF_INET, bytes, out, sizeof out));
  }
  if (inet_pton(AF_INET6, terminated, bytes) == 1) {
    return std::string(inet_ntop(AF_INET6, bytes, out, sizeof out));
  }
  return std::nullopt;
}

std::optional<std::string> forwarded_client(const http::Request& request) {
  const std::string* header = request.headers.find("x-forwarded-for");
  if (header == nullptr || !printable_header_text(*header)) return std::nullopt;
  std::string_view value = *header;
  // Proxies append the address they saw, so only the last entry comes from the nearest one;
  // earlier ones may be whatever the client sent. A trailing comma or an entry with a port yields
  // nothing, and the peer is used instead.
  auto comma = value.rfind(',');
  std::string_view last = comma == std::string_view::npos ? value : value.substr(comma + 1);
  return canonical_ip(trim_blanks(last));
}

std::optional<http::Response> limit(RateLimiter& limiter, std::string_view client) {
  const auto hit = limiter.check(client);
  if (hit) return std::nullopt;
  auto answer = http::plain_text(429, "Too many requests. Please try again later.");
  http::set_retry_after(answer, hit.retry_after);
  return answer;
}

}  // namespace

std::string get_client_ip(const http::Request& request, bool trust_proxy) {
  if (trust_proxy) {
    if (auto forwarded = forwarded_client(request)) return std::move(*forwarded);
  }
  // The transport already writes the peer address in its standard form.
  return request.peer_ip ? *request.peer_ip : std::string("unknown");
}

std::string limit_key(std::string_view client_ip) {
  if (client_ip.empty() || client_ip.size() >= INET6_ADDRSTRLEN) return std::string(client_ip);
  char terminated[INET6_ADDRSTRLEN];
  client_ip.copy(terminated, client_ip.size());
  terminated[client_ip.size()] = '\0';
  unsigned char bytes[16];
  if (inet_pton(AF_INET6, terminated, bytes) != 1) return std::string(client_ip);
  char out[INET6_ADDRSTRLEN];
  constexpr unsigned char mapped_prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  // Mapped addresses all share their first eight bytes, so without this case every IPv4 client
  // written this way would be counted under the one key "::/64".
  if (std::equal(std::begin(mapped_prefix), std::end(mapped_prefix), bytes)) {
    return std::string(inet_ntop(AF_INET, bytes + 12, out, sizeof out));
  }
  // Clearing the last eight bytes leaves the network half: 2001:db8:1:2:3:4:5:6 becomes
  // "2001:db8:1:2::/64".
  std::fill(bytes + 8, bytes + 16, 0);
  return std::string(inet_ntop(AF_INET6, bytes, out, sizeof out)) + "/64";
}

// Each call counts a hit, even a refused one, so a request should pass through here once.
std::optional<http::Response> api_rate_limit(const AppState& state, std::string_view client) {
  return limit(*state.api_limiter, client);
}

std::optional<http::Response> auth_rate_limit(const AppState& state, std::string_view client) {
  return limit(*state.auth_limiter, client);
}

}  // namespace tovik
