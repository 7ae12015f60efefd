#pragma once

// Failed proofs of one account or name (passwords, reset codes, authenticator and recovery codes),
// counted in one of the state's fixed-window limiters under a key of its own ("login:<name>",
// "reset:<user id>", "totp:<user id>"). The proof is not tried while the key is blocked.
//
//   FailureCounter failures(*state.totp_limiter, "totp:" + user_id);
//   if (failures.blocked()) return too_many_attempts();
//   if (!proved) { failures.count_failure(); return wrong_code(); }
//   failures.clear();

#include <string>
#include <utility>

#include "server/http/rate_limit.hpp"

namespace tovik::routes {

class FailureCounter {
 public:
  FailureCounter(RateLimiter& limiter, std::string key) : limiter_(limiter), key_(std::move(key)) {}

  // True while the key's window holds its limit of failures, and while the limiter's table is full
  // even after a sweep: a failure that could not be counted must not leave the proof unlimited.
  bool blocked() const {
    if (limiter_.peek(key_)) return true;
    if (limiter_.size() < RateLimiter::max_keys) return false;
    limiter_.cleanup();
    return limiter_.size() >= RateLimiter::max_keys;
  }
  void count_failure() const { (void)limiter_.check(key_); }
  // A held proof forgets earlier failures.
  void clear() const { limiter_.reset(key_); }

 private:
  RateLimiter& limiter_;
  std::string key_;
};

}  // namespace tovik::routes
