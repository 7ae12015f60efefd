#pragma once

// Sizes of a screen share: the stream's size from the source's and the caller's limits, the
// live preview's and the thumbnails'.
//
//   Size target = target_size({3840, 2160}, 1920, 1080);   // {1920, 1080}
//   Size fitted = fit_area(5120, 1440, 2560ULL * 1440);    // {3620, 1018}
//
// Stream sizes are even and at least 2 × 2; the limits are a pixel budget (width × height), so a
// source keeps its aspect ratio and never grows.

#include <cstdint>

namespace tovik_app {

struct Size {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const Size&) const = default;
};

// Scales (width, height) down to at most `budget` pixels: each side rounded half away from zero,
// then down to even, then raised to 2 if smaller.
Size fit_area(std::uint32_t width, std::uint32_t height, std::uint64_t budget);

// The stream's size: fit_area with max_width × max_height when both limits are above 0,
// otherwise the native size rounded down to even; then no side above 4096 (scaled down
// together), and none below 2.
Size target_size(Size native, std::uint32_t max_width, std::uint32_t max_height);

// The live preview's size: at most 921,600 pixels (1280 × 720), sides at least 2.
inline constexpr std::uint64_t preview_pixel_budget = 921'600;
Size preview_size(std::uint32_t width, std::uint32_t height);

// A thumbnail's size: at most 256 wide, the height scaled alike (a narrow window keeps it).
inline constexpr std::uint32_t thumbnail_max_width = 256;
Size thumbnail_size(std::uint32_t width, std::uint32_t height);

}  // namespace tovik_app
