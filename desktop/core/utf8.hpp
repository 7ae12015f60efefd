#pragma once

// Walking the characters of UTF-8 text that is already well formed (checking and repairing it is
// tovik::text's, server/base/text.hpp).

#include <string_view>

namespace tovik_app::utf8 {

inline bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Calls fn(scalar, bytes) for every character of well-formed `text`.
template <class Fn>
void for_each_scalar(std::string_view text, Fn&& fn) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto lead = static_cast<unsigned char>(text[pos]);
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    char32_t scalar = length == 1 ? lead : length == 2 ? lead & 0x1F : length == 3 ? lead & 0x0F : lead & 0x07;
    for (std::size_t i = 1; i < length && pos + i < text.size(); ++i) {
      scalar = (scalar << 6) | (static_cast<unsigned char>(text[pos + i]) & 0x3F);
    }
    fn(scalar, text.substr(pos, length));
    pos += length;
  }
}

}  // namespace tovik_app::utf8
