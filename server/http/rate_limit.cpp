#include "server/http/rate_limit.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <limits>

#include "server/http/refusal.hpp"

namespace tovik {

namespace {

using TimePoint = std::chrono::steady_clock::time_point;
constexpr auto no_end = std::numeric_limits<std::chrono::steady_clock::rep>::max();

}  // namespace

RateLimiter::RateLimiter(std::uint32_t max_requests, std::uint64_t window_seconds, Clock clock)
    : max_requests_(max_requests),
      window_(std::chrono::seconds(window_seconds)),
      clock_(clock ? std::move(clock) : Clock(tovik::Clock{}.monotonic)),
      earliest_end_(no_end) {}

RateLimiter::Shard& RateLimiter::shard_for(std::string_view key) {
  return shards_[KeyHash{}(key) % shard_count];
}

const RateLimiter::Shard& RateLimiter::shard_for(std::string_view key) const {
  return shards_[KeyHash{}(key) % shard_count];
}

bool RateLimiter::expired(const WindowEntry& entry, TimePoint now) const {
  auto elapsed = now > entry.window_start ? now - entry.window_start : std::chrono::steady_clock::duration::zero();
  return elapsed > window_;
}

std::size_t RateLimiter::size() const { return key_count_.load(std::memory_order_relaxed); }

void RateLimiter::lower_earliest_end(TimePoint end) {
  const auto ticks = end.time_since_epoch().count();
  auto current = earliest_end_.load(std::memory_order_relaxed);
  while (ticks < current && !earliest_end_.compare_exchange_weak(current, ticks, std::memory_order_relaxed)) {
  }
}

RateLimiter::Hit RateLimiter::refused_until_end_of(const WindowEntry& entry, TimePoint now) const {
  // The window holds its hits up to and including its last instant; the next one is free.
  const auto left = entry.window_start + window_ - now;
  const auto seconds = std::chrono::floor<std::chrono::seconds>(left) + std::chrono::seconds(1);
  return Hit{false, std::max(seconds, std::chrono::seconds(1))};
}

RateLimiter::Hit RateLimiter::check(std::string_view key) {
  const auto at = clock_();
  Shard& shard = shard_for(key);
  std::unique_lock lock(shard.mutex);
  auto found = shard.entries.find(key);
  if (found == shard.entries.end()) {
    lock.unlock();
    if (size() >= max_keys) {
      sweep_if_useful();
      if (size() >= max_keys) return Hit{false, std::chrono::duration_cast<std::chrono::seconds>(window_)};
    }
    lock.lock();
    auto [inserted, fresh] = shard.entries.try_emplace(std::string(key), WindowEntry{at, 0});
    if (fresh) {
      key_count_.fetch_add(1, std::memory_order_relaxed);
      lower_earliest_end(at + window_);
    }
    found = inserted;
  }
  WindowEntry& entry = found->second;
  if (expired(entry, at)) {
    entry.window_start = at;  // a later end: the bound stays a lower bound
    entry.count = 1;
    return Hit{};
  }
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
  return found->second.count >= max_requests_;
}

void RateLimiter::give_back(std::string_view key) {
  Shard& shard = shard_for(key);
  std::lock_guard lock(shard.mutex);
  auto found = shard.entries.find(key);
  if (found == shard.entries.end() || expired(found->second, clock_())) return;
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
  std::lock_guard sweeping(sweep_mutex_);
  sweep(clock_());
}

bool RateLimiter::sweep_if_useful() {
  // A window ends `window` after its start and is removable only strictly after that.
  auto removable = [this](TimePoint at) {
    return at.time_since_epoch().count() > earliest_end_.load(std::memory_order_relaxed);
  };
  if (!removable(clock_())) return false;
  std::lock_guard sweeping(sweep_mutex_);
  const auto at = clock_();
  if (!removable(at)) return false;  // a sweep that ran meanwhile removed what it could
  sweep(at);
  return true;
}

// Called with sweep_mutex_ held. Entries added while it runs lower the bound themselves.
void RateLimiter::sweep(TimePoint at) {
  sweeps_.fetch_add(1, std::memory_order_relaxed);
  earliest_end_.store(no_end, std::memory_order_relaxed);
  for (auto& shard : shards_) {
    std::lock_guard lock(shard.mutex);
    auto earliest_start = TimePoint::max();
    const std::size_t removed = boost::unordered::erase_if(shard.entries, [&](const auto& entry) {
      if (expired(entry.second, at)) return true;
      earliest_start = std::min(earliest_start, entry.second.window_start);
      return false;
    });
    key_count_.fetch_sub(removed, std::memory_order_relaxed);
    if (earliest_start != TimePoint::max()) lower_earliest_end(earliest_start + window_);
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

std::optional<http::Response> api_rate_limit(const AppState& state, std::string_view client) {
  return limit(*state.api_limiter, client);
}

std::optional<http::Response> auth_rate_limit(const AppState& state, std::string_view client) {
  return limit(*state.auth_limiter, client);
}

}  // namespace tovik
