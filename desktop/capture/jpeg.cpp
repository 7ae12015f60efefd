/*
 * Shrinks 32-bit pictures to thumbnails and encodes pixels as JPEG, optionally as base64 text.
 * Both encoders go through one helper that owns the TurboJPEG handle and output buffer for a
 * single call, so no state is shared between calls. Failures come back as text in the expected's
 * error.
 */
#include "desktop/capture/jpeg.hpp"

#include "desktop/capture/geometry.hpp"

#include <turbojpeg.h>

#include <algorithm>
#include <memory>

#include <libyuv/scale_argb.h>

#include "server/base/crypto.hpp"

namespace tovik_app {
namespace {

struct CompressorDeleter {
  void operator()(void* handle) const { tjDestroy(handle); }
};

std::expected<std::string, std::string> compress(const std::uint8_t* data, std::uint32_t width, std::uint32_t height,
                                                 std::uint32_t pitch, int format, int quality) {
  if (width == 0 || height == 0) return std::unexpected(std::string("empty image"));
  std::unique_ptr<void, CompressorDeleter> handle(tjInitCompress());
  if (!handle) return std::unexpected(std::string(tjGetErrorStr()));
  // Starting from null with size 0 lets TurboJPEG allocate the buffer itself, which is why it must
  // be released with tjFree on both the failure and the success path.
  unsigned char* out = nullptr;
  unsigned long size = 0;
  const int rc = tjCompress2(handle.get(), data, static_cast<int>(width), static_cast<int>(pitch),
                             static_cast<int>(height), format, &out, &size, TJSAMP_420, quality, TJFLAG_FASTDCT);
  if (rc != 0 || out == nullptr || size == 0) {
    // The message is copied into a string while the handle still exists, since it is read through
    // that handle.
    std::string reason = tjGetErrorStr2(handle.get());
    if (out != nullptr) tjFree(out);
    return std::unexpected(reason.empty() ? std::string("JPEG encoding failed") : reason);
  }
  std::string bytes(reinterpret_cast<const char*>(out), size);
  tjFree(out);
  return bytes;
}

}  // namespace

std::string base64(std::string_view bytes) { return tovik::crypto::base64_encode(bytes); }

Image make_thumbnail(const PixelView& pixels) {
  Image out;
  out.order = pixels.order;
  const Size size = thumbnail_size(pixels.width, pixels.height);
  out.width = size.width;
  out.height = size.height;
  out.stride = size.width * 4;
  out.pixels.resize(static_cast<std::size_t>(out.stride) * out.height);
  // Equal widths mean that no scaling was needed, so the height is unchanged too. Rows are copied
  // one by one because the source stride may include padding, while the output rows are packed at
  // 4 × width.
  if (size.width == pixels.width) {
    for (std::uint32_t row = 0; row < pixels.height; ++row) {
      std::copy_n(pixels.data + static_cast<std::size_t>(row) * pixels.stride, out.stride,
                  out.pixels.data() + static_cast<std::size_t>(row) * out.stride);
    }
    return out;
  }
  // A very wide, low source can floor to height 0; the result then has no pixels, and encoding it
  // reports "empty image".
  if (size.height == 0) return out;
  // The scaler treats the four bytes of a pixel alike, so either pixel order passes through
  // unchanged and the copied order stays valid.
  libyuv::ARGBScale(pixels.data, static_cast<int>(pixels.stride), static_cast<int>(pixels.width),
                    static_cast<int>(pixels.height), out.pixels.data(), static_cast<int>(out.stride),
                    static_cast<int>(out.width), static_cast<int>(out.height), libyuv::kFilterBilinear);
  return out;
}

std::expected<std::string, std::string> encode_jpeg(const PixelView& pixels, int quality) {
  return compress(pixels.data, pixels.width, pixels.height, pixels.stride,
                  pixels.order == PixelOrder::bgra ? TJPF_BGRX : TJPF_RGBX, quality);
}

std::expected<std::string, std::string> encode_rgb_jpeg(std::span<const std::uint8_t> rgb, std::uint32_t width,
                                                       std::uint32_t height, int quality) {
  // Rows must be packed without padding at 3 bytes per pixel: 2 × 2 needs 12 bytes. A longer
  // buffer is accepted and its tail ignored; a zero side passes here and is refused by the helper.
  if (rgb.size() < static_cast<std::size_t>(width) * height * 3) return std::unexpected(std::string("short buffer"));
  return compress(rgb.data(), width, height, width * 3, TJPF_RGB, quality);
}

std::expected<std::string, std::string> jpeg_base64(const PixelView& pixels, int quality) {
  auto jpeg = encode_jpeg(pixels, quality);
  // An encoding error is passed on unchanged, so base64 only ever sees a complete JPEG.
  if (!jpeg) return std::unexpected(jpeg.error());
  return base64(*jpeg);
}

}  // namespace tovik_app
