/*
 * Computes output sizes by scaling both sides with one factor, which keeps the aspect ratio up to
 * rounding. Pixel budgets turn into a side factor through the square root of budget over area,
 * while the side limits use a plain quotient. Stream sizes are forced even; preview and thumbnail
 * sizes are not.
 */
#include "desktop/capture/geometry.hpp"

#include <algorithm>
#include <cmath>

namespace tovik_app {
namespace {

std::uint32_t even_at_least_two(double side) {
  auto value = static_cast<std::uint32_t>(std::max(0.0, side));
  // Clearing the lowest bit rounds down to even, so 1019 becomes 1018; 0 and 1 both become 0 and
  // are then raised to 2.
  value &= ~1U;
  return std::max<std::uint32_t>(value, 2);
}

}  // namespace

Size fit_area(std::uint32_t width, std::uint32_t height, std::uint64_t budget) {
  const std::uint64_t area = static_cast<std::uint64_t>(width) * height;
  double scale = 1.0;
  if (budget < area) scale = std::sqrt(static_cast<double>(budget) / static_cast<double>(area));
  return {even_at_least_two(std::round(scale * width)), even_at_least_two(std::round(scale * height))};
}

Size target_size(Size native, std::uint32_t max_width, std::uint32_t max_height) {
  Size target = max_width > 0 && max_height > 0
                    ? fit_area(native.width, native.height, static_cast<std::uint64_t>(max_width) * max_height)
                    : Size{native.width & ~1U, native.height & ~1U};
  if (target.width > 4096 || target.height > 4096) {
    // The tighter side decides for both: 8192 × 4320 without limits gives 0.5, so 4096 × 2160.
    const double scale = std::min({4096.0 / target.width, 4096.0 / target.height, 1.0});
    target = {static_cast<std::uint32_t>(std::floor(scale * target.width)) & ~1U,
              static_cast<std::uint32_t>(std::floor(scale * target.height)) & ~1U};
  }
  // Scaling can flatten a thin source to nothing: 8192 × 2 becomes 4096 × 0 above, and its height
  // is raised to 2 here.
  return {std::max<std::uint32_t>(target.width, 2), std::max<std::uint32_t>(target.height, 2)};
}

Size preview_size(std::uint32_t width, std::uint32_t height) {
  const std::uint64_t area = static_cast<std::uint64_t>(width) * height;
  Size out{width, height};
  if (area > preview_pixel_budget) {
    // Halving each side quarters the area: 2560 × 1440 is four times the budget, so the scale is
    // 0.5 and the result 1280 × 720. Flooring keeps the scaling from overshooting the budget.
    const double scale = std::sqrt(static_cast<double>(preview_pixel_budget) / static_cast<double>(area));
    out = {static_cast<std::uint32_t>(std::floor(scale * width)), static_cast<std::uint32_t>(std::floor(scale * height))};
  }
  return {std::max<std::uint32_t>(out.width, 2), std::max<std::uint32_t>(out.height, 2)};
}

Size thumbnail_size(std::uint32_t width, std::uint32_t height) {
  if (width <= thumbnail_max_width) return {width, height};
  const double scale = static_cast<double>(thumbnail_max_width) / width;
  // 1024 × 768 gives 256 × 192. The height has no lower bound: 2048 × 4 floors to 0, which callers
  // must handle.
  return {thumbnail_max_width, static_cast<std::uint32_t>(std::floor(scale * height))};
}

}  // namespace tovik_app
