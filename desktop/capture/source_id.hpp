#pragma once

// The text that names a capturable source: "monitor:" or "window:" and the source's unsigned
// 32-bit number in decimal ("monitor:1", "window:4821"). The host lists sources under these ids
// and every reader accepts one only when splitting at ":" gives exactly two parts of a known kind
// and a valid number.
//
//   auto ref = parse_source_id("window:4821");   // SourceRef{window, 4821}, or why not
//   if (!ref) return std::unexpected(ref.error());   // "Invalid source_id: a:b:c", ...
//   std::string id = source_id(SourceKind::monitor, 1);   // "monitor:1"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tovik_app {

enum class SourceKind : std::uint8_t { monitor, window };

struct SourceRef {
  SourceKind kind;
  std::uint32_t number;
  bool operator==(const SourceRef&) const = default;
};

std::string_view kind_name(SourceKind kind);
std::string source_id(SourceKind kind, std::uint32_t number);

// Errors, checked in this order: "Invalid source_id: {id}" (not exactly two parts), "Unknown
// source kind: {kind}", "Invalid window id: {text}" / "Invalid monitor id: {text}".
std::expected<SourceRef, std::string> parse_source_id(std::string_view id);

// Digits only, at most 4294967295.
std::optional<std::uint32_t> parse_u32(std::string_view text);

}  // namespace tovik_app
