#pragma once

// Word-at-a-time scanning of JSON string bodies. Included only by shared/*.cpp and writer.hpp.

#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace tovik::json::detail {

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

// High bit set in each byte of `word` that is '"', '\\' or below 0x20; bytes above the first such
// byte may be flagged spuriously, the lowest flag is exact.
constexpr std::uint64_t special_bytes(std::uint64_t word) noexcept {
  const std::uint64_t control = (word - kOnes * 0x20) & ~word;
  const std::uint64_t quote = word ^ (kOnes * '"');
  const std::uint64_t backslash = word ^ (kOnes * '\\');
  return (control | ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash)) & kHighs;
}

// The index of the first '"', '\\' or control byte at or after `from` (the size when there is none);
// `high` collects the bytes above 0x7F that were passed.
inline std::size_t find_special(std::string_view text, std::size_t from, std::uint64_t& high) noexcept {
  const char* data = text.data();
  std::size_t i = from;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, data + i, 8);
    const std::uint64_t found = special_bytes(word);
    if (found != 0) {
      const std::size_t at = i + static_cast<std::size_t>(std::countr_zero(found)) / 8;
      for (std::size_t k = i; k < at; ++k) high |= static_cast<unsigned char>(data[k]) & 0x80u;
      return at;
    }
    high |= word & kHighs;
  }
  for (; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(data[i]);
    if (c == '"' || c == '\\' || c < 0x20) return i;
    high |= c & 0x80u;
  }
  return i;
}

}  // namespace tovik::json::detail
