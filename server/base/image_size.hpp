#pragma once

// The pixel size of a PNG, GIF, JPEG or WebP image, read from its headers without decoding it, so
// an image that would take gigabytes once decoded is refused at the cost of reading a few bytes:
//
//   auto size = image_size(bytes, "image/png");      // from the sniffed type
//   if (!size || !within_image_bounds(*size)) refuse();
//
// A GIF's size covers its logical screen and every frame placed on it (a frame may reach beyond
// the screen); a JPEG's is that of its first frame header; a WebP's that of its canvas or its one
// bitstream. Nothing when the headers are cut short or make no sense.

#include <cstdint>
#include <optional>
#include <string_view>

namespace tovik {

struct ImageSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Longest side accepted for profile images and server icons, in pixels.
inline constexpr std::uint32_t max_image_side = 4096;
inline constexpr std::string_view image_too_large = "Image dimensions exceed 4096x4096 pixels";

std::optional<ImageSize> image_size(std::string_view bytes, std::string_view content_type);

inline bool within_image_bounds(ImageSize size) {
  return size.width > 0 && size.height > 0 && size.width <= max_image_side && size.height <= max_image_side;
}

}  // namespace tovik
