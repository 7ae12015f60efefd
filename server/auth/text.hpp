#pragma once

#include <string>
#include <string_view>

namespace tovik::auth {

// Removes leading and trailing Unicode White_Space.
std::string_view trim_white_space(std::string_view text);

// Full Unicode lower-casing, independent of locale.
std::string to_lower(std::string_view text);

// An e-mail address as accounts store and look it up: trimmed, then lower-cased.
std::string normalize_email(std::string_view address);

}  // namespace tovik::auth
