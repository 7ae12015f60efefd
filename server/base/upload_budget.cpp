/*
 * Keeps a queue of timed charges per user and decides from it whether another upload fits the
 * limit. charge and refund each take the mutex before touching the shared map; sweep and
 * forget_before do not lock and rely on charge holding it. A user's total must equal the sum of
 * the sizes queued for them, so both change together. Queue order is call order, so expiry from
 * the front relies on callers passing instants that do not go backwards.
 */
#include "server/base/upload_budget.hpp"

#include <algorithm>
#include <charconv>
#include <iterator>

#include "server/base/config.hpp"

namespace tovik {

namespace {

// Users whose uploads have all left the window are dropped on every this many charges.
constexpr std::uint64_t charges_per_sweep = 4096;

}  // namespace

void UploadBudget::forget_before(Spent& spent, Instant now) const {
  while (!spent.charges.empty() && now - spent.charges.front().at >= window_) {
    spent.total -= spent.charges.front().size;
    spent.charges.pop_front();
  }
}

void UploadBudget::sweep(Instant now) {
  for (auto user = users_.begin(); user != users_.end();) {
    forget_before(user->second, now);
    user = user->second.charges.empty() ? users_.erase(user) : std::next(user);
  }
}

std::expected<void, std::chrono::seconds> UploadBudget::charge(std::string_view user_id, std::uint64_t size,
                                                               Instant now) {
  std::lock_guard lock(mutex_);
  if (++charges_since_sweep_ >= charges_per_sweep) {
    charges_since_sweep_ = 0;
    sweep(now);
  }
  Spent& spent = users_[std::string(user_id)];
  forget_before(spent, now);
  if (size > bytes_) return std::unexpected(window_);  // never fits; say when the window is whole again
  if (spent.total + size <= bytes_) {
    spent.charges.push_back({now, size});
    spent.total += size;
    return {};
  }
  // The upload fits once the oldest charges that free enough room have left the window.
  std::uint64_t left = spent.total;
  // With a limit of 100, charges of 40, 30 and 20 and a new 50, left drops from 90 to 50 at the
  // first charge; 50 + 50 fits, so the wait ends when the 40 expires.
  for (const Charge& earlier : spent.charges) {
    left -= earlier.size;
    if (left + size <= bytes_) {
      const auto wait = std::chrono::ceil<std::chrono::seconds>(earlier.at + window_ - now);
      return std::unexpected(std::max(wait, std::chrono::seconds(1)));
    }
  }
  return std::unexpected(window_);
}

void UploadBudget::refund(std::string_view user_id, std::uint64_t size) {
  std::lock_guard lock(mutex_);
  const auto found = users_.find(std::string(user_id));
  if (found == users_.end()) return;
  auto& charges = found->second.charges;
  for (auto charge = charges.rbegin(); charge != charges.rend(); ++charge) {
    if (charge->size != size) continue;
    found->second.total -= size;
    // base() of a reverse iterator points one element later, so stepping once first makes it name
    // the matched charge.
    charges.erase(std::next(charge).base());
    return;
  }
}

std::expected<std::optional<std::uint64_t>, std::string> upload_bytes_per_hour_setting() {
  const auto text = env_text("UPLOAD_BYTES_PER_HOUR");
  if (!text) return std::optional<std::uint64_t>();
  std::uint64_t bytes = 0;
  const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), bytes);
  // Comparing end with the end of the text refuses trailing characters, as in "10MB".
  if (ec != std::errc() || end != text->data() + text->size() || bytes == 0) {
    return std::unexpected("UPLOAD_BYTES_PER_HOUR must be a whole number of bytes above 0");
  }
  return std::optional<std::uint64_t>(bytes);
}

}  // namespace tovik
