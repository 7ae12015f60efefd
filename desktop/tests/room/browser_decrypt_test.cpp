// Frames sealed by the desktop's frame encryption open with the browser client's own decryption:
// real encoder output, sealed, passed through the packetiser's framing and rebuilt as a receiving
// depacketiser does, then decrypted by the web client's media-server client library under Node.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <unistd.h>

#include <boost/json.hpp>
#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include "desktop/room/frame_cryptor.hpp"

namespace tovik_app {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::string fmt_pipeline(int count);

// A few access units of openh264 (a key frame and delta frames) of a moving test picture.
std::vector<Bytes> encoded_frames(int count) {
  gst_init(nullptr, nullptr);
  const std::string description = fmt_pipeline(count);
  GError* error = nullptr;
  GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
  if (pipeline == nullptr) {
    ADD_FAILURE() << error->message;
    g_error_free(error);
    return {};
  }
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "out");
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  std::vector<Bytes> frames;
  while (GstSample* sample = gst_app_sink_pull_sample(GST_APP_SINK(sink))) {
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    GstMapInfo map;
    gst_buffer_map(buffer, &map, GST_MAP_READ);
    frames.emplace_back(map.data, map.data + map.size);
    gst_buffer_unmap(buffer, &map);
    gst_sample_unref(sample);
  }
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(sink);
  gst_object_unref(pipeline);
  return frames;
}

std::string hex(const Bytes& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

TEST(BrowserDecryption, OpensFramesSealedHere) {
  const std::filesystem::path web = TOVIK_WEB_DIR;
  ASSERT_TRUE(std::filesystem::exists(web / "node_modules/livekit-client"))
      << "the web client's packages are missing: cd web && npm ci";
  const auto frames = encoded_frames(6);
  ASSERT_EQ(frames.size(), 6u);

  const std::string key = "the room's media key";
  auto cryptor = FrameCryptor::from_shared_key(key);
  ASSERT_TRUE(cryptor);
  boost::json::array sealed;
  std::vector<Bytes> expected;
  for (const Bytes& frame : frames) {
    // As sent (length-prefixed into the packetiser) and rebuilt by the receiver (four-byte codes).
    auto on_wire = h264::annex_b_from_avc(*h264::avc_from_annex_b((*cryptor)->seal_h264(frame)));
    ASSERT_TRUE(on_wire);
    sealed.emplace_back(hex(*on_wire));
    const std::size_t clear = *h264::clear_header_length(frame);
    Bytes plain = h264::with_long_start_codes(std::span(frame).first(clear));
    plain.insert(plain.end(), frame.begin() + static_cast<std::ptrdiff_t>(clear), frame.end());
    expected.push_back(std::move(plain));
  }
  const auto input = std::filesystem::temp_directory_path() / ("sealed-" + std::to_string(getpid()) + ".json");
  std::ofstream(input) << boost::json::serialize(boost::json::object{{"key", key}, {"frames", sealed}});

  const std::string command = "node " + std::string(TOVIK_ROOM_TEST_DIR) + "/browser_open.mjs " + web.string() + " " +
                              input.string() + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char chunk[65536];
  while (std::size_t n = fread(chunk, 1, sizeof chunk, pipe)) output.append(chunk, n);
  pclose(pipe);
  std::filesystem::remove(input);

  std::vector<std::string> opened(frames.size());
  std::size_t count = 0;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    boost::system::error_code error;
    auto value = boost::json::parse(line, error);
    ASSERT_FALSE(error) << output;
    const auto index = static_cast<std::size_t>(value.at("index").as_int64());
    ASSERT_LT(index, opened.size());
    opened[index] = value.at("data").as_string().c_str();
    ++count;
  }
  ASSERT_EQ(count, frames.size()) << output;
  for (std::size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(opened[i], hex(expected[i])) << "frame " << i;
}

std::string fmt_pipeline(int count) {
  return "videotestsrc num-buffers=" + std::to_string(count) +
         " pattern=ball ! video/x-raw,width=320,height=240,framerate=30/1 ! openh264enc gop-size=30 ! h264parse ! "
         "video/x-h264,stream-format=byte-stream,alignment=au ! appsink name=out sync=false";
}

}  // namespace
}  // namespace tovik_app
