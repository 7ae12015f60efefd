#pragma once

#include <cstddef>
#include <string_view>

namespace tovik::ws {

// The first `max_chars` characters (code points) of UTF-8 `text`.
std::string_view truncate_chars(std::string_view text, std::size_t max_chars);

}  // namespace tovik::ws
