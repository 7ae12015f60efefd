/*
 * Writes source ids as kind, colon and decimal number, and reads them back strictly, so that
 * parse_source_id accepts whatever source_id builds.
 */
#include "desktop/capture/source_id.hpp"

#include <fmt/core.h>

namespace tovik_app {

std::string_view kind_name(SourceKind kind) { return kind == SourceKind::monitor ? "monitor" : "window"; }

std::string source_id(SourceKind kind, std::uint32_t number) { return fmt::format("{}:{}", kind_name(kind), number); }

std::optional<std::uint32_t> parse_u32(std::string_view text) {
  // Ten digits are enough for 4294967295 and keep the 64-bit sum from overflowing. The limit
  // counts leading zeros, so "00000000001" is refused.
  if (text.empty() || text.size() > 10) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  // Ten digits can still be too large: 4294967296 passes the loop and is refused here instead of
  // wrapping to 0 in the cast.
  if (value > 0xffffffffULL) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

std::expected<SourceRef, std::string> parse_source_id(std::string_view id) {
  const auto colon = id.find(':');
  if (colon == std::string_view::npos || id.find(':', colon + 1) != std::string_view::npos) {
    return std::unexpected(fmt::format("Invalid source_id: {}", id));
  }
  const std::string_view kind = id.substr(0, colon);
  const std::string_view number = id.substr(colon + 1);
  SourceKind parsed_kind;
  if (kind == "monitor") {
    parsed_kind = SourceKind::monitor;
  } else if (kind == "window") {
    parsed_kind = SourceKind::window;
  } else {
    return std::unexpected(fmt::format("Unknown source kind: {}", kind));
  }
  const auto value = parse_u32(number);
  if (!value) return std::unexpected(fmt::format("Invalid {} id: {}", kind, number));
  return SourceRef{parsed_kind, *value};
}

}  // namespace tovik_app
