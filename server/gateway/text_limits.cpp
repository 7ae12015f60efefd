/*
 * Cuts UTF-8 text to a number of code points without splitting one.
 */
#include "server/gateway/text_limits.hpp"

#include <cstdint>

#include <unicode/utf8.h>

namespace tovik::ws {

std::string_view truncate_chars(std::string_view text, std::size_t max_chars) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t offset = 0;
  for (std::size_t count = 0; count < max_chars && offset < length; ++count) {
    UChar32 c = 0;
    // Moves `offset` past one whole sequence: "né" cut to 2 characters keeps 3 bytes.
    U8_NEXT(bytes, offset, length, c);
  }
  return text.substr(0, static_cast<std::size_t>(offset));
}

}  // namespace tovik::ws
