#pragma once

// JPEG pictures of captured pixels: the source thumbnails and the live preview.
//
//   auto small = make_thumbnail(view_of(shot));            // at most 256 wide, bilinear
//   auto text = jpeg_base64(view_of(*small), 60);          // standard Base64, or why not
//   auto jpeg = encode_rgb_jpeg(rgb, width, height, 75);   // baseline JPEG bytes
//
// Encoding failures are errors, never empty pictures.

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "desktop/capture/image.hpp"

namespace tovik_app {

// A copy of `pixels` scaled to thumbnail_size (bilinear); an unchanged copy when not wider than 256.
Image make_thumbnail(const PixelView& pixels);

// Baseline JPEG of 32-bit pixels (the fourth byte dropped) at `quality`.
std::expected<std::string, std::string> encode_jpeg(const PixelView& pixels, int quality);
// Baseline JPEG of packed RGB bytes (3 a pixel).
std::expected<std::string, std::string> encode_rgb_jpeg(std::span<const std::uint8_t> rgb, std::uint32_t width,
                                                       std::uint32_t height, int quality);

// Standard Base64 (with "=" padding) of encode_jpeg.
std::expected<std::string, std::string> jpeg_base64(const PixelView& pixels, int quality);

std::string base64(std::string_view bytes);

}  // namespace tovik_app
