#pragma once

// Access tokens that passed the token check lately, with their claims, so the next request of a
// client with the same token skips the signature check and the parse of its claims:
//
//   auto claims = state.checked_tokens->validate(state.jwt_secret, token, state.clock.wall());  // as validate_token
//
// A token's verdict depends only on its text, the secret and the time, and the secret never
// changes while the server runs, so a remembered token is checked again for its expiry alone. A
// token is found by its whole text, compared in constant time; only valid tokens are remembered,
// and a full part of the memory starts over.

#include <array>
#include <cstddef>
#include <expected>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "server/auth/jwt.hpp"
#include "server/base/text_map.hpp"
#include "shared/time.hpp"

namespace tovik::auth {

class CheckedTokens {
 public:
  static constexpr std::size_t default_capacity = 65'536;
  explicit CheckedTokens(std::size_t capacity = default_capacity);

  // What validate_token(secret, token, now) answers, `secret` being the one every call gives.
  std::expected<Claims, InvalidToken> validate(std::string_view secret, std::string_view token, Timestamp now);
  std::size_t size() const;

 private:
  // Equal texts, found without the time of the comparison telling how much of them matched.
  struct ConstantTimeEqual {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const;
  };
  struct Part {
    mutable std::shared_mutex mutex;  // shared by lookups, which are nearly all
    std::unordered_map<std::string, Claims, TextHash, ConstantTimeEqual> tokens;
  };
  static constexpr std::size_t part_count = 32;
  Part& part_for(std::string_view token) { return parts_[TextHash{}(token) % part_count]; }

  std::size_t part_capacity_;
  std::array<Part, part_count> parts_;
};

}  // namespace tovik::auth
