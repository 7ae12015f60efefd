#pragma once

// Small UTF-8 helpers for log texts and command arguments.

#include <string_view>

namespace tovik_app::utf8 {

inline bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// The scalar value starting at text[pos] and its length in bytes; an invalid or truncated
// sequence (overlong forms and surrogates included) gives length 0.
struct Decoded {
  char32_t scalar = 0;
  std::size_t length = 0;
};
Decoded decode(std::string_view text, std::size_t pos);

bool is_valid(std::string_view text);

// Calls fn(scalar, bytes) for every character; each invalid byte comes as U+FFFD with the bytes of
// its replacement ("\xEF\xBF\xBD").
template <class Fn>
void for_each_scalar(std::string_view text, Fn&& fn) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const Decoded d = decode(text, pos);
    if (d.length == 0) {
      fn(U'\uFFFD', std::string_view("\xEF\xBF\xBD"));
      ++pos;
    } else {
      fn(d.scalar, text.substr(pos, d.length));
      pos += d.length;
    }
  }
}

}  // namespace tovik_app::utf8
