#pragma once

// External sign-ins in flight, in memory: the starts waiting for their provider's callback (keyed by
// the client's state) and the finished ones waiting for the client that started them (keyed by the
// one-time hand-over code that only the signing browser received). Safe for concurrent use.
//
//   auto kept = state.oauth_pending->insert(sign_in_state, PendingSignIn{...}, now, client);
//   if (!kept) ...refuse with kept.error().retry_after...
//   auto entry = state.oauth_results->take(code);      // at most once per code
//   map.remove_expired(now);                           // what has reached its lifetime

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tovik {

// Where the signing browser is sent with the hand-over code.
enum class SignInReturn : std::uint8_t {
  desktop,  // the desktop host's "tovik://" link
  web,      // the web client's own origin
};

// A start waiting for its callback.
struct PendingSignIn {
  std::string verifier;          // the PKCE verifier of the provider exchange
  std::string client_challenge;  // the client's hand-over challenge (SHA-256 of its own verifier)
  SignInReturn return_kind = SignInReturn::desktop;
  std::string return_origin;     // the web client's origin, for SignInReturn::web
};

// A finished sign-in waiting for the client that started it.
struct FinishedSignIn {
  std::string state;
  std::string client_challenge;
  std::string user_id;
};

// Entries expire `lifetime` after they were made; an index by age lets each expiry pass remove
// what has run out without looking at the rest. A map made with bounds holds at most `total`
// entries, at most `per_owner` of them for one owner (a client address), and refuses more.
template <class Value>
class OAuthStateMap {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  struct Entry {
    Value value;
    Instant created_at;
  };
  struct Bounds {
    std::size_t total = SIZE_MAX;
    std::size_t per_owner = SIZE_MAX;
  };
  // Why an insert was refused, and the whole seconds (at least 1) until the oldest entry in the way
  // expires.
  struct Full {
    enum class Which : std::uint8_t { total, owner } which = Which::total;
    std::chrono::seconds retry_after{1};
  };

  explicit OAuthStateMap(std::chrono::steady_clock::duration lifetime = std::chrono::hours(1), Bounds bounds = {})
      : lifetime_(lifetime), bounds_(bounds) {}

  // Keeps the entry, replacing one under the same key; first drops what has expired by
  // `created_at`. Refused while the map or the owner's part of it is full.
  std::expected<void, Full> insert(std::string key, Value value, Instant created_at, std::string owner = {}) {
    std::lock_guard lock(mutex_);
    remove_expired_locked(created_at);
    if (auto found = entries_.find(key); found != entries_.end()) erase_locked(found);
    if (entries_.size() >= bounds_.total) return std::unexpected(Full{Full::Which::total, wait_for(by_age_.begin()->first, created_at)});
    if (!owner.empty()) {
      const auto held = by_owner_.find(owner);
      if (held != by_owner_.end() && held->second.size() >= bounds_.per_owner) {
        const Instant oldest = *std::min_element(held->second.begin(), held->second.end());
        return std::unexpected(Full{Full::Which::owner, wait_for(oldest, created_at)});
      }
    }
    const auto aged = by_age_.emplace(created_at, key);
    if (!owner.empty()) by_owner_[owner].push_back(created_at);
    entries_.emplace(std::move(key), Stored{Entry{std::move(value), created_at}, aged, std::move(owner)});
    return {};
  }

  std::optional<Entry> get(std::string_view key) const {
    std::lock_guard lock(mutex_);
    auto found = entries_.find(std::string(key));
    if (found == entries_.end()) return std::nullopt;
    return found->second.entry;
  }

  // Removes the entry and returns it.
  std::optional<Entry> take(std::string_view key) {
    std::lock_guard lock(mutex_);
    auto found = entries_.find(std::string(key));
    if (found == entries_.end()) return std::nullopt;
    Entry entry = std::move(found->second.entry);
    erase_locked(found);
    return entry;
  }

  // Drops every entry made more than `max_age` before `now`, oldest first, touching no other.
  void remove_older_than(std::chrono::steady_clock::duration max_age, Instant now) {
    std::lock_guard lock(mutex_);
    remove_aged_locked(max_age, now);
  }
  // Drops every entry that has reached its lifetime by `now`.
  void remove_expired(Instant now) {
    std::lock_guard lock(mutex_);
    remove_expired_locked(now);
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
  }

 private:
  using AgeIndex = std::multimap<Instant, std::string>;
  struct Stored {
    Entry entry;
    typename AgeIndex::iterator aged;
    std::string owner;
  };
  using Entries = std::unordered_map<std::string, Stored>;

  std::chrono::seconds wait_for(Instant oldest, Instant now) const {
    const auto left = std::chrono::ceil<std::chrono::seconds>(oldest + lifetime_ - now);
    return std::max(left, std::chrono::seconds(1));
  }

  void remove_expired_locked(Instant now) {
    remove_aged_locked(lifetime_ - std::chrono::steady_clock::duration(1), now);
  }

  void remove_aged_locked(std::chrono::steady_clock::duration max_age, Instant now) {
    while (!by_age_.empty() && now - by_age_.begin()->first > max_age) erase_locked(entries_.find(by_age_.begin()->second));
  }

  void erase_locked(typename Entries::iterator found) {
    Stored& stored = found->second;
    if (!stored.owner.empty()) {
      auto held = by_owner_.find(stored.owner);
      auto& times = held->second;
      times.erase(std::find(times.begin(), times.end(), stored.entry.created_at));
      if (times.empty()) by_owner_.erase(held);
    }
    by_age_.erase(stored.aged);
    entries_.erase(found);
  }

  const std::chrono::steady_clock::duration lifetime_;
  const Bounds bounds_;
  mutable std::mutex mutex_;
  Entries entries_;
  AgeIndex by_age_;
  std::unordered_map<std::string, std::vector<Instant>> by_owner_;
};

// Starts wait 600 s for their callback. Anyone may start a sign-in without an account, so the
// starts held are bounded: 10,000 in all, 16 per client address (a start is a person's click; a
// crowd behind one address rarely starts more at once).
class PendingSignIns : public OAuthStateMap<PendingSignIn> {
 public:
  static constexpr std::chrono::seconds lifetime{600};
  static constexpr Bounds default_bounds{.total = 10'000, .per_owner = 16};
  explicit PendingSignIns(Bounds bounds = default_bounds) : OAuthStateMap(lifetime, bounds) {}
};

// Finished sign-ins wait 300 s for their client; only a start's callback makes one.
class FinishedSignIns : public OAuthStateMap<FinishedSignIn> {
 public:
  static constexpr std::chrono::seconds lifetime{300};
  FinishedSignIns() : OAuthStateMap(lifetime) {}
};

}  // namespace tovik
