#pragma once

// The bytes each user may upload within a sliding window (2 GiB an hour unless
// UPLOAD_BYTES_PER_HOUR says otherwise), counted before the bytes are stored, so that one account
// cannot fill the disk or the bucket within every rate limit.
//
//   auto charged = state.upload_budget->charge(caller.user_id, bytes.size(), state.clock.monotonic());
//   if (!charged) return http::rate_limited(UploadBudget::refusal_text, charged.error());
//   if (!stored) state.upload_budget->refund(caller.user_id, bytes.size());   // nothing was kept
//
// An upload is charged whole or refused whole; the wait a refusal carries is the time until enough
// of the user's earlier uploads have left the window for this one. Safe for concurrent use.

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tovik {

class UploadBudget {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  static constexpr std::uint64_t default_bytes = std::uint64_t{2} << 30;
  static constexpr std::chrono::seconds default_window{3600};
  static constexpr std::string_view refusal_text =
      "Upload limit reached: you have uploaded as much as one account may within an hour. Try again later.";

  explicit UploadBudget(std::uint64_t bytes = default_bytes, std::chrono::seconds window = default_window)
      : bytes_(bytes), window_(window) {}

  // Charges `size` bytes to the user at `now`, or gives the whole seconds (at least 1) until they
  // would fit.
  std::expected<void, std::chrono::seconds> charge(std::string_view user_id, std::uint64_t size, Instant now);
  // Takes back the user's latest charge of `size` bytes (an upload that was not kept after all).
  void refund(std::string_view user_id, std::uint64_t size);

  std::uint64_t bytes() const { return bytes_; }

 private:
  struct Charge {
    Instant at;
    std::uint64_t size;
  };
  struct Spent {
    std::deque<Charge> charges;  // oldest first
    std::uint64_t total = 0;
  };
  void forget_before(Spent& spent, Instant now) const;
  void sweep(Instant now);

  const std::uint64_t bytes_;
  const std::chrono::seconds window_;
  std::mutex mutex_;
  std::unordered_map<std::string, Spent> users_;
  std::uint64_t charges_since_sweep_ = 0;
};

// UPLOAD_BYTES_PER_HOUR as a whole number of bytes above 0; nothing when unset, and the fault's
// text when it is set to anything else.
std::expected<std::optional<std::uint64_t>, std::string> upload_bytes_per_hour_setting();

}  // namespace tovik
