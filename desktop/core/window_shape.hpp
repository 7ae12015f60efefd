#pragma once

// The shape of a secondary window on a screen without a compositing manager, where its clear
// pixels would show as black: the rectangles its page actually draws.
//
//   std::vector<ShapeRect> shape = opaque_runs(pixels, width, height, stride);   // ARGB32 rows
//   for (const ShapeRect& r : shape) cairo_region_union_rectangle(region, ...);
//
// A pixel counts as drawn when at least half opaque, so soft shadows fall outside and the card
// itself, its rounded corners included, stays. Each row gives one rectangle per run of drawn
// pixels; rows with the same runs are merged into one taller rectangle.

#include <cstdint>
#include <vector>

namespace tovik_app {

struct ShapeRect {
  std::int32_t x = 0, y = 0, width = 0, height = 0;
  bool operator==(const ShapeRect&) const = default;
};

// `pixels`: native-endian ARGB32 (cairo's image format), `stride` bytes per row.
std::vector<ShapeRect> opaque_runs(const std::uint8_t* pixels, std::int32_t width, std::int32_t height,
                                   std::int32_t stride);

}  // namespace tovik_app
