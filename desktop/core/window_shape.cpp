/*
 * Turns an image's alpha channel into rectangles in one pass from top to bottom. Each row is cut
 * into runs of drawn pixels; while a row's runs match the open ones in x and width, those grow by
 * a row, otherwise they move to the result and the new runs take their place.
 */
#include "desktop/core/window_shape.hpp"

#include <cstring>

namespace tovik_app {
namespace {

constexpr std::uint32_t drawn_alpha = 128;

std::vector<ShapeRect> row_runs(const std::uint8_t* row, std::int32_t width, std::int32_t y) {
  std::vector<ShapeRect> runs;
  std::int32_t start = -1;
  // The extra step at x == width counts as undrawn and closes a run that touches the right edge.
  for (std::int32_t x = 0; x <= width; ++x) {
    bool drawn = false;
    if (x < width) {
      std::uint32_t pixel;
      std::memcpy(&pixel, row + static_cast<std::size_t>(x) * 4, sizeof pixel);
      drawn = (pixel >> 24) >= drawn_alpha;
    }
    if (drawn && start < 0) start = x;
    if (!drawn && start >= 0) {
      runs.push_back({start, y, x - start, 1});
      start = -1;
    }
  }
  return runs;
}

bool same_columns(const std::vector<ShapeRect>& a, const std::vector<ShapeRect>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].x != b[i].x || a[i].width != b[i].width) return false;
  }
  return true;
}

}  // namespace

std::vector<ShapeRect> opaque_runs(const std::uint8_t* pixels, std::int32_t width, std::int32_t height,
                                   std::int32_t stride) {
  std::vector<ShapeRect> shape;
  std::vector<ShapeRect> open;  // the runs of the rows above that are still growing
  for (std::int32_t y = 0; y < height; ++y) {
    std::vector<ShapeRect> runs = row_runs(pixels + static_cast<std::size_t>(y) * stride, width, y);
    if (same_columns(runs, open)) {
      for (ShapeRect& r : open) ++r.height;
      continue;
    }
    shape.insert(shape.end(), open.begin(), open.end());
    open = std::move(runs);
  }
  // The last rows' runs have no differing row after them to close them.
  shape.insert(shape.end(), open.begin(), open.end());
  return shape;
}

}  // namespace tovik_app
