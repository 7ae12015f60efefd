/*
 * Computes window positions from products that are truncated one by one, starting at the monitor's
 * own origin, which need not be 0.
 */
#include "desktop/core/placement.hpp"

namespace tovik_app {
namespace {

std::int32_t scaled(double logical, double scale) { return static_cast<std::int32_t>(logical * scale); }

}  // namespace

Corner parse_corner(std::string_view text) {
  if (text == "top-left") return Corner::top_left;
  if (text == "top-right") return Corner::top_right;
  if (text == "bottom-left") return Corner::bottom_left;
  return Corner::bottom_right;
}

Point toast_position(const Monitor& m, Corner corner) {
  const double s = m.scale;
  // Negative, so adding it pushes a left or top toast outward and shortens the distance from the
  // right or bottom edge.
  const std::int32_t margin = scaled(-8, s);
  const bool left = corner == Corner::top_left || corner == Corner::bottom_left;
  const bool top = corner == Corner::top_left || corner == Corner::top_right;
  const std::int32_t x = left ? m.x + margin : m.x + m.width - (scaled(toast_width, s) + margin);
  // Height 1600 at scale 2: 1600 - 112 - (320 - 16) = 1184.
  const std::int32_t y = top ? m.y + margin : m.y + m.height - scaled(56, s) - (scaled(toast_height, s) + margin);
  return {x, y};
}

Point overlay_position(const Monitor& m) { return {m.x + scaled(16, m.scale), m.y + scaled(16, m.scale)}; }

}  // namespace tovik_app
