/*
 * Encodes a black three-band picture in memory and returns the bytes of the file, or an empty
 * string when libvips cannot start, make the picture or encode it.
 */
#pragma once

// Real encoded images made with libvips, so that the file-type sniffer is tested on genuine files.

#include <glib.h>
#include <vips/vips.h>

#include <string>

namespace tovik::testing {

enum class ImageFormat { png, gif, jpeg, webp, webp_lossless };

inline std::string sample_image(ImageFormat format, int width = 4, int height = 4) {
  // Runs once per process, and a failed start is remembered, not tried again.
  static const bool started = VIPS_INIT("tovik-tests") == 0;
  if (!started) return "";
  VipsImage* image = nullptr;
  if (vips_black(&image, width, height, "bands", 3, nullptr) != 0) return "";
  void* buffer = nullptr;
  size_t size = 0;
  int rc = -1;
  switch (format) {
    case ImageFormat::png: rc = vips_pngsave_buffer(image, &buffer, &size, nullptr); break;
    case ImageFormat::gif: rc = vips_gifsave_buffer(image, &buffer, &size, nullptr); break;
    case ImageFormat::jpeg: rc = vips_jpegsave_buffer(image, &buffer, &size, nullptr); break;
    case ImageFormat::webp: rc = vips_webpsave_buffer(image, &buffer, &size, nullptr); break;
    // Lossless WebP keeps its pixels in a VP8L chunk where the lossy kind uses VP8, so the two
    // differ in their leading bytes.
    case ImageFormat::webp_lossless: rc = vips_webpsave_buffer(image, &buffer, &size, "lossless", TRUE, nullptr); break;
  }
  g_object_unref(image);
  if (rc != 0) return "";
  // The size is passed because image data contains zero bytes; the buffer belongs to the caller
  // and is freed after the copy.
  std::string out(static_cast<const char*>(buffer), size);
  g_free(buffer);
  return out;
}

}  // namespace tovik::testing
