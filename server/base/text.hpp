#pragma once

// Text checks, decodings and Unicode helpers shared by every layer.
//
//   if (!text::is_valid_utf8(value)) return std::nullopt;
//   std::string segment = text::percent_decode(raw_segment);     // lenient: bad escapes stay
//   auto path = text::percent_decode_strict(raw_path);           // or "invalid percent-encoding"
//   std::string kept(text::first_chars(value, 128));              // at most 128 code points
//   if (text::trim_white_space(name).empty()) return refusal;      // Unicode White_Space at both ends
//   std::string host = text::to_lower(raw_host);                   // full Unicode lower-casing

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace tovik::text {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF, nothing cut short.
bool is_valid_utf8(std::string_view text);

// The text with each ill-formed or cut-off UTF-8 sequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view text);

// The first / last `count` characters (code points) of UTF-8 text, never cutting one apart; an
// ill-formed sequence counts as one.
std::string_view first_chars(std::string_view text, std::size_t count);
std::string_view last_chars(std::string_view text, std::size_t count);

// Decodes "%XX" escapes; an escape that is not "%" and two hex digits stays as it is. "+" stays.
std::string percent_decode(std::string_view text);

// As percent_decode, but a "%" without two characters after it is "incomplete percent-encoding"
// and one without two hex digits "invalid percent-encoding".
std::expected<std::string, std::string> percent_decode_strict(std::string_view text);

// Removes leading and trailing Unicode White_Space.
std::string_view trim_white_space(std::string_view text);

// Full Unicode lower-casing, independent of locale.
std::string to_lower(std::string_view text);

}  // namespace tovik::text
