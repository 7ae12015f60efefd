#pragma once

// Failed proofs of one account or name (passwords, reset codes, authenticator and recovery codes),
// counted in one of the state's fixed-window limiters under a key of its own ("login:<user id>",
// "reset:<user id>", "totp:<user id>").
//
// An attempt is taken before the proof is tried and counts as a failure from that moment, in one
// step under the key's lock: parallel guesses cannot all pass a check before any of them is
// counted, so no more proofs are tried per window than the limit allows. An attempt that ends
// without a verdict (a database failure, nothing to check against) is given back when it goes out
// of scope.
//
//   FailureCounter failures(*state.totp_limiter, "totp:" + user_id);
//   auto attempt = failures.begin_attempt();
//   if (!attempt) return http::rate_limited(locked_text, attempt.error());   // 429 with retry-after
//   if (!proved) { attempt->failed(); return wrong_code(); }
//   attempt->held();

#include <chrono>
#include <expected>
#include <string>
#include <utility>

#include "server/http/rate_limit.hpp"

namespace tovik::routes {

class FailureCounter {
 public:
  class Attempt {
   public:
    Attempt(const Attempt&) = delete;
    Attempt& operator=(const Attempt&) = delete;
    Attempt(Attempt&& other) noexcept : counter_(std::exchange(other.counter_, nullptr)) {}
    Attempt& operator=(Attempt&&) = delete;
    ~Attempt() {
      if (counter_ != nullptr) counter_->limiter_.give_back(counter_->key_);
    }

    // The proof failed: the attempt stays counted.
    void failed() { counter_ = nullptr; }
    // The proof held: the key's earlier failures are forgotten, this attempt's included.
    void held() {
      if (counter_ != nullptr) counter_->limiter_.reset(counter_->key_);
      counter_ = nullptr;
    }

   private:
    friend class FailureCounter;
    explicit Attempt(const FailureCounter& counter) : counter_(&counter) {}
    const FailureCounter* counter_;
  };

  FailureCounter(RateLimiter& limiter, std::string key) : limiter_(limiter), key_(std::move(key)) {}

  // The seconds until the next attempt is allowed while the key's window holds its limit of
  // failures. The attempt must not outlive this counter.
  std::expected<Attempt, std::chrono::seconds> begin_attempt() const {
    const auto hit = limiter_.check(key_);
    if (!hit) return std::unexpected(hit.retry_after);
    return Attempt(*this);
  }

 private:
  RateLimiter& limiter_;
  std::string key_;
};

}  // namespace tovik::routes
