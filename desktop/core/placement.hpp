#pragma once

// Where the toast and voice-overlay windows go on the primary monitor, in physical pixels.
//
//   Monitor m{.x = 0, .y = 0, .width = 2560, .height = 1600, .scale = 2.0};
//   Point p = toast_position(m, parse_corner("bottom-right"));   // {1720, 1184}
//   Point q = overlay_position(m);                               // {32, 32}
//
// Every product with the scale is truncated toward zero. A toast reaches 8 × scale pixels beyond
// the monitor's edge on its two chosen sides, and a bottom toast keeps 56 × scale pixels (less
// that overhang) free above the lower edge.

#include <cstdint>
#include <string_view>

namespace tovik_app {

struct Monitor {
  std::int32_t x = 0;  // position and size in physical pixels
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  double scale = 1.0;
};

struct Point {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const Point&) const = default;
};

enum class Corner : std::uint8_t { top_left, top_right, bottom_left, bottom_right };

// "top-left", "top-right", "bottom-left", "bottom-right"; any other text is bottom-right.
Corner parse_corner(std::string_view text);

// Logical sizes of the two secondary windows.
inline constexpr std::int32_t toast_width = 428;
inline constexpr std::int32_t toast_height = 160;
inline constexpr std::int32_t overlay_width = 260;
inline constexpr std::int32_t overlay_height = 320;

Point toast_position(const Monitor& monitor, Corner corner);
Point overlay_position(const Monitor& monitor);

}  // namespace tovik_app
