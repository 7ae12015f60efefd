#pragma once

#include <cstddef>
#include <string_view>

namespace tovik::ws {

// `text` without the characters of the Unicode White_Space property at both ends (UTF-8).
std::string_view trim_unicode_whitespace(std::string_view text);

// The first `max_chars` characters (code points) of UTF-8 `text`.
std::string_view truncate_chars(std::string_view text, std::size_t max_chars);

}  // namespace tovik::ws
