/*
 * Serves in-memory bytes through the piecewise read interface, and drains such a source into one
 * string.
 */
#include "server/base/byte_source.hpp"

#include <algorithm>
#include <array>

namespace tovik {

std::expected<std::size_t, std::string> MemorySource::read(std::span<char> into) {
  // Once offset_ reaches the end this is 0, which read_all takes as the end of the source.
  const std::size_t n = std::min(into.size(), bytes_.size() - offset_);
  std::copy_n(bytes_.data() + offset_, n, into.data());
  offset_ += n;
  return n;
}

std::expected<std::string, std::string> read_all(ByteSource& source) {
  std::string out;
  out.reserve(static_cast<std::size_t>(source.size()));
  std::array<char, 64 * 1024> piece;
  for (;;) {
    auto n = source.read(piece);
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n == 0) return out;
    out.append(piece.data(), *n);
  }
}

}  // namespace tovik
