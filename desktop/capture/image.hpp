#pragma once

// Pixel buffers of the capture side.
//
//   Image shot = ...;                       // 32-bit pixels, rows `stride` bytes apart
//   auto frame = pool.acquire(1280, 720);   // an I420 frame, back to the pool when released
//
// `Image` holds what the X server hands out: 4 bytes per pixel in the order blue, green, red,
// and one unused byte (BGRA in memory, libyuv's "ARGB"); `PixelOrder::rgba` marks the other
// order (red first), which the preview also accepts.

#include <cstdint>
#include <vector>

namespace tovik_app {

enum class PixelOrder : std::uint8_t { bgra, rgba };

struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t stride = 0;  // bytes between the starts of two rows, at least 4 × width
  PixelOrder order = PixelOrder::bgra;
  std::vector<std::uint8_t> pixels;  // stride × height bytes
};

// A read-only view of 32-bit pixels that lives elsewhere (a shared-memory segment, an Image).
struct PixelView {
  const std::uint8_t* data = nullptr;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t stride = 0;
  PixelOrder order = PixelOrder::bgra;
};

inline PixelView view_of(const Image& image) {
  return {image.pixels.data(), image.width, image.height, image.stride, image.order};
}

}  // namespace tovik_app
