/*
 * Checks, repairs, cuts, decodes and lower-cases UTF-8 text. Functions that only shorten text
 * return views into the caller's buffer, which must outlive them; those that may change bytes
 * build a new string. The functions built on ICU count in std::int32_t, so their input must fit
 * that range. Percent-decoding works on single bytes and does not check the result, so UTF-8
 * validity has to be tested after decoding.
 */
#include "server/base/text.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace tovik::text {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The byte of the escape at text[i] ('%'), or -1 when it is cut short (-2) or not hex (-1).
int escape_at(std::string_view text, std::size_t i) {
  // Two characters must follow the "%": "%4" has size 2 and gives -2, while "%41" has size 3 and
  // goes on to 0x41.
  if (i + 2 >= text.size()) return -2;
  const int high = hex_value(text[i + 1]);
  const int low = hex_value(text[i + 2]);
  if (high < 0 || low < 0) return -1;
  return high * 16 + low;
}

// ICU's macros give a negative c for an ill-formed sequence; it counts as no white space, so
// trimming stops there.
bool is_white_space(UChar32 c) { return c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE); }

}  // namespace

std::string to_valid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  for (std::int32_t i = 0; i < length;) {
    const std::int32_t start = i;
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    // U8_NEXT has already moved i past the sequence, so well-formed bytes are copied from start
    // unchanged.
    if (c < 0) out += "\xEF\xBF\xBD";
    else out.append(text.data() + start, static_cast<std::size_t>(i - start));
  }
  return out;
}

bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      ++i;
      continue;
    }
    std::size_t length;
    char32_t code;
    // The high bits of the lead byte give the sequence length, and its remaining bits begin the
    // code point.
    if ((byte & 0xE0) == 0xC0) {
      length = 2;
      code = byte & 0x1F;
    } else if ((byte & 0xF0) == 0xE0) {
      length = 3;
      code = byte & 0x0F;
    } else if ((byte & 0xF8) == 0xF0) {
      length = 4;
      code = byte & 0x07;
    } else {
      return false;
    }
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: C3 A9 starts with 3 and becomes 3 * 64 + 0x29 =
      // 0xE9.
      code = (code << 6) | (next & 0x3F);
    }
    // Indexed by length: the lowest code point that needs that many bytes. C0 AF decodes to 0x2F,
    // below 0x80, and is refused as overlong.
    static constexpr char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < smallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

std::string_view first_chars(std::string_view text, std::size_t count) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t offset = 0;
  // Stops at the end of the text, so a count beyond its length returns all of it.
  for (std::size_t seen = 0; seen < count && offset < length; ++seen) U8_FWD_1(bytes, offset, length);
  return text.substr(0, static_cast<std::size_t>(offset));
}

std::string_view last_chars(std::string_view text, std::size_t count) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  std::int32_t offset = static_cast<std::int32_t>(text.size());
  for (std::size_t seen = 0; seen < count && offset > 0; ++seen) U8_BACK_1(bytes, 0, offset);
  return text.substr(static_cast<std::size_t>(offset));
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // On a bad escape only the "%" is copied and the next character is examined anew, so "%%41"
    // becomes "%A".
    const int byte = text[i] == '%' ? escape_at(text, i) : -1;
    if (byte >= 0) {
      out.push_back(static_cast<char>(byte));
      // Skips the two digits; the loop's own step passes the "%".
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::expected<std::string, std::string> percent_decode_strict(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    const int byte = escape_at(text, i);
    // Tested before the general negative case, so "%4" is incomplete and "%4g" invalid.
    if (byte == -2) return std::unexpected("incomplete percent-encoding");
    if (byte < 0) return std::unexpected("invalid percent-encoding");
    out.push_back(static_cast<char>(byte));
    i += 2;
  }
  return out;
}

std::string_view trim_white_space(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t begin = 0;
  while (begin < length) {
    std::int32_t next = begin;
    UChar32 c = 0;
    U8_NEXT(bytes, next, length, c);
    if (!is_white_space(c)) break;
    begin = next;
  }
  std::int32_t end = length;
  // Text of nothing but white space has begin at length already, so this loop is skipped and the
  // view is empty.
  while (end > begin) {
    std::int32_t previous = end;
    UChar32 c = 0;
    U8_PREV(bytes, begin, previous, c);
    if (!is_white_space(c)) break;
    end = previous;
  }
  return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

std::string to_lower(std::string_view text) {
  icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  // The root locale keeps the result the same everywhere; Turkish rules, for one, would map "I" to
  // a dotless i.
  unicode.toLower(icu::Locale::getRoot());
  std::string out;
  unicode.toUTF8String(out);
  return out;
}

}  // namespace tovik::text
