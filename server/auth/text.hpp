#pragma once

#include <string>
#include <string_view>

namespace tovik::auth {

// Removes leading and trailing Unicode White_Space.
std::string_view trim_white_space(std::string_view text);

// The first / last `count` characters (code points) of UTF-8 text, never cutting one apart.
std::string_view first_chars(std::string_view text, std::size_t count);
std::string_view last_chars(std::string_view text, std::size_t count);

// Full Unicode lower-casing, independent of locale.
std::string to_lower(std::string_view text);

// An e-mail address as accounts store and look it up: trimmed, then lower-cased.
std::string normalize_email(std::string_view address);

}  // namespace tovik::auth
