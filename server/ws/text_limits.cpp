/*
 * Trims and shortens UTF-8 text by whole code points with ICU's macros; the results are views into
 * the caller's text, and offsets are 32-bit because the macros work on int32_t.
 */
#include "server/ws/text_limits.hpp"

#include <cstdint>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace tovik::ws {

namespace {

// The offset after the code point that starts at `offset`, and the code point.
std::int32_t next_char(std::string_view text, std::int32_t offset, UChar32& c) {
  U8_NEXT(reinterpret_cast<const std::uint8_t*>(text.data()), offset, static_cast<std::int32_t>(text.size()), c);
  return offset;
}

}  // namespace

std::string_view trim_unicode_whitespace(std::string_view text) {
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t begin = 0;
  while (begin < length) {
    UChar32 c = 0;
    const auto after = next_char(text, begin, c);
    // ICU gives a negative code point for malformed UTF-8; trimming stops there and keeps those
    // bytes.
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = after;
  }
  std::int32_t end = length;
  // For a text of whitespace alone `begin` is already at `length`, so this loop does not run and
  // the result is empty.
  while (end > begin) {
    std::int32_t before = end;
    UChar32 c = 0;
    U8_PREV(reinterpret_cast<const std::uint8_t*>(text.data()), begin, before, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = before;
  }
  return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

std::string_view truncate_chars(std::string_view text, std::size_t max_chars) {
  std::int32_t offset = 0;
  const auto length = static_cast<std::int32_t>(text.size());
  // A malformed sequence counts as a character too. With `max_chars` 2, "aéb" is cut at offset 3,
  // behind the two bytes of é.
  for (std::size_t count = 0; count < max_chars && offset < length; ++count) {
    UChar32 c = 0;
    offset = next_char(text, offset, c);
  }
  return text.substr(0, static_cast<std::size_t>(offset));
}

}  // namespace tovik::ws
