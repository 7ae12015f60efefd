/*
 * Builds small images in memory and checks the sizes read from their headers, then the bound
 * placed on sent images. Common layouts come from sample_image, while the helpers here assemble a
 * GIF and a WebP whose size depends on more than one plain field. The same bytes feed image_size
 * directly or go through a data URL into decode_sent_image.
 */
#include <gtest/gtest.h>

#include <string>

#include "server/base/image_size.hpp"
#include "server/base/storage.hpp"
#include "tests/base/support/sample_images.hpp"

namespace tovik {
namespace {

using testing::ImageFormat;
using testing::sample_image;

// Writes the low bytes of value, least significant first: little(5000, 2) gives 0x88 0x13. Higher
// bytes are dropped silently, and bytes must not exceed 4, as a shift by 32 is undefined for this
// type.
std::string little(std::uint32_t value, int bytes) {
  std::string out;
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
  return out;
}

// A GIF whose one frame, placed at (left, top), has the given size on a 10 x 10 screen.
std::string gif_with_frame(std::uint32_t left, std::uint32_t top, std::uint32_t width, std::uint32_t height) {
  // The explicit length keeps the zero bytes; a plain literal would end at the first one.
  std::string gif = "GIF89a" + little(10, 2) + little(10, 2) + std::string("\0\0\0", 3);
  gif += std::string("\x21\xF9\x04\x00\x00\x00\x00\x00", 8);  // a graphic control extension first
  gif += "\x2C" + little(left, 2) + little(top, 2) + little(width, 2) + little(height, 2) + std::string(1, '\0');
  gif += std::string("\x02\x02\x4C\x01\x00", 5);  // code size, one data sub-block, terminator
  return gif + "\x3B";
}

// This layout stores each side minus one in three bytes, so 16383 is written as 16382 and neither
// side may be 0. The chunk is 18 bytes, which makes the RIFF size 22 with the WEBP tag. No pixel
// data follows, so the size has to come from the header alone.
std::string extended_webp(std::uint32_t width, std::uint32_t height) {
  std::string chunk = "VP8X" + little(10, 4) + std::string("\x10\0\0\0", 4) + little(width - 1, 3) +
                      little(height - 1, 3);
  return "RIFF" + little(static_cast<std::uint32_t>(4 + chunk.size()), 4) + "WEBP" + chunk;
}

TEST(ImageSize, ReadsTheSizeOfEachFormatFromItsHeaders) {
  struct Case {
    std::string bytes;
    std::string type;
    std::uint32_t width;
    std::uint32_t height;
  };
  // For a GIF each side is the larger of the screen and the frame's far edge: left 9 plus width 1
  // stays within 10, while top 9000 plus height 1 gives 9001.
  const Case cases[] = {
      {sample_image(ImageFormat::png, 4097, 3), "image/png", 4097, 3},
      {sample_image(ImageFormat::gif, 17, 4100), "image/gif", 17, 4100},
      {sample_image(ImageFormat::jpeg, 640, 480), "image/jpeg", 640, 480},
      {sample_image(ImageFormat::webp, 300, 200), "image/webp", 300, 200},
      {sample_image(ImageFormat::webp_lossless, 5000, 2), "image/webp", 5000, 2},
      {extended_webp(16383, 70000), "image/webp", 16383, 70000},
      // A frame reaching beyond the logical screen makes the decoder's canvas that large.
      {gif_with_frame(0, 0, 60000, 4), "image/gif", 60000, 10},
      {gif_with_frame(9, 9000, 1, 1), "image/gif", 10, 9001},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.bytes.empty());
    const auto size = image_size(c.bytes, c.type);
    ASSERT_TRUE(size) << c.type << " " << c.width << "x" << c.height;
    EXPECT_EQ(size->width, c.width) << c.type;
    EXPECT_EQ(size->height, c.height) << c.type;
  }
}

TEST(ImageSize, HeadersCutShortGiveNoSize) {
  const std::string png = sample_image(ImageFormat::png);
  const std::string jpeg = sample_image(ImageFormat::jpeg);
  const std::string webp = sample_image(ImageFormat::webp);
  // Besides the cut headers, this holds a complete PNG under a type with no size reader, and a
  // JPEG whose scan marker comes before any frame header.
  const std::pair<std::string, std::string> cases[] = {
      {png.substr(0, 20), "image/png"},   {jpeg.substr(0, 30), "image/jpeg"}, {webp.substr(0, 25), "image/webp"},
      {"GIF89a\x0a", "image/gif"},        {png, "image/svg+xml"},            {"\xFF\xD8\xFF\xDA", "image/jpeg"},
  };
  for (const auto& [bytes, type] : cases) EXPECT_FALSE(image_size(bytes, type)) << type << " " << bytes.size();
}

TEST(ImageSize, SentImagesAboveTheBoundAreRefusedBeforeDecoding) {
  const auto data_url = [](const std::string& bytes) { return "data:image/png;base64," + crypto::base64_encode(bytes); };
  // The bound is inclusive and applies to each side, so 4096 x 4096 passes while 4097 x 1 does
  // not. The data URL says PNG throughout, yet the WebP and GIF cases are still measured.
  const std::pair<std::string, std::string> cases[] = {
      {sample_image(ImageFormat::png, 4096, 4096), ""},
      {sample_image(ImageFormat::png, 4097, 1), std::string(image_too_large)},
      {sample_image(ImageFormat::webp_lossless, 1, 4097), std::string(image_too_large)},
      {gif_with_frame(0, 0, 5000, 1), std::string(image_too_large)},
      {sample_image(ImageFormat::png).substr(0, 20), "Unsupported image type"},
  };
  for (const auto& [bytes, refusal] : cases) {
    const auto image = decode_sent_image(data_url(bytes));
    EXPECT_EQ(image ? std::string() : image.error(), refusal);
  }
}

}  // namespace
}  // namespace tovik
