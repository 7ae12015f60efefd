#pragma once

// External sign-ins in flight, in memory: the starts waiting for their provider's callback (keyed by
// the client's state) and the finished ones waiting for the client that started them (keyed by the
// one-time hand-over code that only the signing browser received). Safe for concurrent use.
//
//   state.oauth_pending->insert(sign_in_state, PendingSignIn{...}, state.clock.monotonic());
//   auto entry = state.oauth_results->take(code);      // at most once per code
//   map.remove_older_than(std::chrono::seconds(299), now);

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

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

template <class Value>
class OAuthStateMap {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  struct Entry {
    Value value;
    Instant created_at;
  };

  void insert(std::string key, Value value, Instant created_at) {
    std::lock_guard lock(mutex_);
    entries_.insert_or_assign(std::move(key), Entry{std::move(value), created_at});
  }

  std::optional<Entry> get(std::string_view key) const {
    std::lock_guard lock(mutex_);
    auto found = entries_.find(std::string(key));
    if (found == entries_.end()) return std::nullopt;
    return found->second;
  }

  // Removes the entry and returns it.
  std::optional<Entry> take(std::string_view key) {
    std::lock_guard lock(mutex_);
    auto found = entries_.find(std::string(key));
    if (found == entries_.end()) return std::nullopt;
    Entry entry = std::move(found->second);
    entries_.erase(found);
    return entry;
  }

  // Drops every entry created more than `max_age` before `now`.
  void remove_older_than(std::chrono::steady_clock::duration max_age, Instant now) {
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

using PendingSignIns = OAuthStateMap<PendingSignIn>;
using FinishedSignIns = OAuthStateMap<FinishedSignIn>;

}  // namespace tovik
