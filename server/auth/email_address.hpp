#pragma once

// E-mail addresses as accounts keep them.
//
//   const std::string email = auth::normalize_email(body->email);   // stored and looked up so

#include <string>
#include <string_view>

namespace tovik::auth {

// An e-mail address as accounts store and look it up: trimmed of Unicode White_Space, then
// lower-cased (text::trim_white_space, text::to_lower).
std::string normalize_email(std::string_view address);

}  // namespace tovik::auth
