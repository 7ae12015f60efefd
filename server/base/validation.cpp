/*
 * Judges names, colours and usernames and reports the first broken rule as a refusal; the values
 * themselves are not changed. Names and usernames are decoded to code points first, so their
 * length limits count characters rather than bytes, and the character tests run on that decoded
 * list. Colours are compared byte by byte.
 */
#include "server/base/validation.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <string>
#include <vector>

namespace tovik::validation {
namespace {

constexpr std::size_t max_name_chars = 100;
constexpr std::size_t min_username_chars = 2;
constexpr std::size_t max_username_chars = 32;

// Code points of UTF-8 text; an ill-formed sequence becomes U+FFFD.
std::vector<UChar32> code_points(std::string_view text) {
  std::vector<UChar32> out;
  out.reserve(text.size());
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < length) {
    UChar32 c = 0;
    // U8_NEXT moves i past what it read and sets c negative when that is ill-formed, so the loop
    // advances on bad bytes too.
    U8_NEXT(bytes, i, length, c);
    out.push_back(c < 0 ? 0xFFFD : c);
  }
  return out;
}

bool is_white_space(UChar32 c) { return u_hasBinaryProperty(c, UCHAR_WHITE_SPACE) != 0; }

bool is_control(UChar32 c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

bool is_invisible(UChar32 c) {
  return is_white_space(c) || c == 0x00AD || (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
         c == 0x2060 || (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF;
}

bool is_username_char(UChar32 c) {
  if (c == '-' || c == '_') return true;
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const auto category = u_charType(c);
  // The number categories add characters that are not alphabetic, such as "7" and "²".
  return category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER || category == U_OTHER_NUMBER;
}

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

Refusal invalid(std::string_view message) { return Refusal{Refusal::Kind::invalid, std::string(message)}; }

Check validate_name(std::string_view value, std::string_view label) {
  const auto chars = code_points(value);
  const auto first = std::find_if_not(chars.begin(), chars.end(), is_white_space);
  // The backward search stops at first; for text of white space alone both ends meet there, which
  // the emptiness test below relies on.
  const auto last = std::find_if_not(chars.rbegin(), std::make_reverse_iterator(first), is_white_space).base();
  const auto fail = [&](std::string_view text) {
    return std::unexpected(invalid(std::string(label) + std::string(text)));
  };
  if (first == last) return fail(" cannot be empty");
  if (static_cast<std::size_t>(last - first) > max_name_chars) return fail(" must be at most 100 characters");
  if (std::any_of(first, last, is_control)) return fail(" cannot contain control characters");
  // Invisible characters are refused when nothing else is present, so a zero-width joiner between
  // visible characters passes.
  if (std::all_of(first, last, is_invisible)) return fail(" must contain visible characters");
  return {};
}

Check validate_color(const std::optional<std::string>& color) {
  if (!color) return {};
  const std::string& text = *color;
  // The size test comes first, so text[0] and begin() + 1 are not evaluated for an empty string.
  const bool valid = text.size() == 7 && text[0] == '#' && std::all_of(text.begin() + 1, text.end(), is_hex_digit);
  if (!valid) return std::unexpected(invalid("Color must be a hex string like #5865F2"));
  return {};
}

Check validate_username(std::string_view username) {
  const auto chars = code_points(username);
  if (chars.size() < min_username_chars) return std::unexpected(invalid("Username must be at least 2 characters"));
  if (chars.size() > max_username_chars) return std::unexpected(invalid("Username must be at most 32 characters"));
  // U+FFFD is neither a letter nor a number, so ill-formed UTF-8 is refused here.
  if (!std::all_of(chars.begin(), chars.end(), is_username_char))
    return std::unexpected(invalid("Username may only contain letters, numbers, underscores, and hyphens"));
  return {};
}

}  // namespace tovik::validation
