#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "server/base/refusal.hpp"

namespace tovik::validation {

// Success, or the invalid-input refusal the handler answers unchanged.
using Check = std::expected<void, Refusal>;

// An invalid-input refusal with the message.
Refusal invalid(std::string_view message);

// A display name judged after trimming white space: non-empty, at most 100 characters, no control
// characters, at least one visible character. Messages begin with `label`.
Check validate_name(std::string_view value, std::string_view label);

// Absent, or "#" followed by exactly six ASCII hexadecimal digits.
Check validate_color(const std::optional<std::string>& color);

// 2 to 32 characters, each a letter, a number, "-" or "_" (any script).
Check validate_username(std::string_view username);

}  // namespace tovik::validation
