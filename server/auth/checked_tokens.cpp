/*
 * Keeps validated tokens in parts chosen by the token's hash, each with its own lock, so lookups
 * in different parts do not contend. A known token is answered under a shared lock; an unknown one
 * is validated with no lock held and stored under an exclusive lock.
 */
#include "server/auth/checked_tokens.hpp"

#include <algorithm>
#include <chrono>

#include "server/base/crypto.hpp"

namespace tovik::auth {

bool CheckedTokens::ConstantTimeEqual::operator()(std::string_view a, std::string_view b) const {
  return crypto::constant_time_equal(a, b);
}

// The default gives 65536 / 32 = 2048 tokens a part; a capacity below 32 still gives one.
CheckedTokens::CheckedTokens(std::size_t capacity) : part_capacity_(std::max<std::size_t>(1, capacity / part_count)) {}

std::expected<Claims, InvalidToken> CheckedTokens::validate(std::string_view secret, std::string_view token,
                                                          Timestamp now) {
  Part& part = part_for(token);
  {
    std::shared_lock lock(part.mutex);
    if (auto found = part.tokens.find(token); found != part.tokens.end()) {
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
      if (!is_expired(found->second, static_cast<std::uint64_t>(seconds))) return found->second;
      // The shared lock must go first, since taking the same mutex exclusively while holding it
      // would deadlock. The erase goes by key because another thread may invalidate `found` in
      // between.
      lock.unlock();
      std::lock_guard writing(part.mutex);
      part.tokens.erase(std::string(token));
      return std::unexpected(InvalidToken{});
    }
  }
  auto claims = validate_token(secret, token, now);
  if (!claims) return claims;
  std::lock_guard lock(part.mutex);
  if (part.tokens.size() >= part_capacity_) part.tokens.clear();
  // Leaves the entry alone if another thread stored the same token meanwhile.
  part.tokens.try_emplace(std::string(token), *claims);
  return claims;
}

std::size_t CheckedTokens::size() const {
  std::size_t total = 0;
  // Parts are locked one after another, so the total may mix different moments.
  for (const Part& part : parts_) {
    std::shared_lock lock(part.mutex);
    total += part.tokens.size();
  }
  return total;
}

}  // namespace tovik::auth
