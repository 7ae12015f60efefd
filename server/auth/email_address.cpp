/*
 * Makes differently cased or padded spellings of an e-mail address compare equal.
 */
#include "server/auth/email_address.hpp"

#include "server/base/text.hpp"

namespace tovik::auth {

std::string normalize_email(std::string_view address) { return text::to_lower(text::trim_white_space(address)); }

}  // namespace tovik::auth
