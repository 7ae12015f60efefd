/*
 * Decodes UTF-8 strictly, one character at a time. decode gives the scalar and its byte count, or
 * a zero length for malformed bytes, and is_valid advances by those lengths until it meets a zero
 * or the end.
 */
#include "desktop/core/utf8.hpp"

namespace tovik_app::utf8 {

// pos must lie inside text, as the lead byte is read before any length check.
Decoded decode(std::string_view text, std::size_t pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[pos + i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {lead, 1};
  std::size_t length = 0;
  char32_t scalar = 0;
  char32_t minimum = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, scalar = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, scalar = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, scalar = lead & 0x07, minimum = 0x10000;
  } else {
    return {};
  }
  if (pos + length > text.size()) return {};
  for (std::size_t i = 1; i < length; ++i) {
    if (!is_continuation(byte(i))) return {};
    scalar = (scalar << 6) | (byte(i) & 0x3F);
  }
  // C0 80 decodes to 0, below the two-byte minimum 0x80, so it is refused.
  if (scalar < minimum || scalar > 0x10FFFF || (scalar >= 0xD800 && scalar <= 0xDFFF)) return {};
  return {scalar, length};
}

bool is_valid(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const Decoded d = decode(text, pos);
    if (d.length == 0) return false;
    pos += d.length;
  }
  return true;
}

}  // namespace tovik_app::utf8
