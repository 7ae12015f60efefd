#pragma once

// The request-body bytes the process holds at once, across every connection. A connection takes a
// share before it reads a body (its declared length, or the route's limit for a chunked one) and
// the share goes back when the request is done, so the per-request limit times the number of
// connections cannot grow without end:
//
//   BodyBudget bodies(256 * 1024 * 1024);
//   if (auto share = bodies.try_take(length)) { ... read and handle; *share returns at scope end }

#include <atomic>
#include <cstddef>
#include <optional>
#include <utility>

namespace tovik::transport {

class BodyBudget {
 public:
  class Share {
   public:
    Share(Share&& other) noexcept
        : budget_(std::exchange(other.budget_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}
    Share& operator=(Share&& other) noexcept {
      if (this != &other) {
        give_back();
        budget_ = std::exchange(other.budget_, nullptr);
        bytes_ = std::exchange(other.bytes_, 0);
      }
      return *this;
    }
    ~Share() { give_back(); }

   private:
    friend class BodyBudget;
    Share(BodyBudget* budget, std::size_t bytes) : budget_(budget), bytes_(bytes) {}
    void give_back() {
      if (budget_) budget_->used_.fetch_sub(bytes_, std::memory_order_relaxed);
      budget_ = nullptr;
    }
    BodyBudget* budget_;
    std::size_t bytes_;
  };

  explicit BodyBudget(std::size_t capacity) : capacity_(capacity) {}

  // Nothing when `bytes` more would pass the capacity.
  std::optional<Share> try_take(std::size_t bytes) {
    std::size_t used = used_.load(std::memory_order_relaxed);
    do {
      if (bytes > capacity_ - used) return std::nullopt;
    } while (!used_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
    return Share(this, bytes);
  }

  std::size_t in_use() const { return used_.load(std::memory_order_relaxed); }

 private:
  const std::size_t capacity_;
  std::atomic<std::size_t> used_{0};
};

}  // namespace tovik::transport
