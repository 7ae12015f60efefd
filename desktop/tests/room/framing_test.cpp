// The pure pieces of the media room: the signalling address, ICE server addresses for webrtcbin,
// disconnect reason names and the H.264 framing around frame encryption.

#include <gtest/gtest.h>

#include "desktop/room/frame_cryptor.hpp"
#include "desktop/room/ice_config.hpp"
#include "desktop/room/signal_client.hpp"

namespace tovik_app {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(SignalAddress, BuildsTheRtcAddressAndHidesTheToken) {
  struct Case {
    std::string server;
    std::string url;
  };
  const std::string query = "?access_token=a%2Bb%3Dc&auto_subscribe=0&sdk=cpp&protocol=15&adaptive_stream=0";
  for (const Case& c : {
           Case{"wss://media.example", "wss://media.example/rtc" + query},
           Case{"https://media.example/", "wss://media.example/rtc" + query},
           Case{"http://127.0.0.1:7880", "ws://127.0.0.1:7880/rtc" + query},
           Case{"WS://media.example/base/", "ws://media.example/base/rtc" + query},
       }) {
    SCOPED_TRACE(c.server);
    auto address = signal_address(c.server, "a+b=c", std::nullopt);
    ASSERT_TRUE(address) << address.error();
    EXPECT_EQ(address->url, c.url);
    EXPECT_EQ(address->shown.find("a%2B"), std::string::npos);
    EXPECT_NE(address->shown.find("access_token=<token>"), std::string::npos);
  }
  auto resume = signal_address("wss://media.example", "t", Resume{"PA_1"});
  ASSERT_TRUE(resume);
  EXPECT_TRUE(resume->url.ends_with("&reconnect=1&sid=PA_1"));
  for (const char* bad : {"ftp://media.example", "media.example", "wss://", ""}) {
    EXPECT_FALSE(signal_address(bad, "t", std::nullopt)) << bad;
  }
}

TEST(SignalAddress, ReasonNamesAreCamelCase) {
  EXPECT_EQ(reason_name(livekit::SERVER_SHUTDOWN), "ServerShutdown");
  EXPECT_EQ(reason_name(livekit::CLIENT_INITIATED), "ClientInitiated");
  EXPECT_EQ(reason_name(livekit::SIGNAL_CLOSE), "SignalClose");
  EXPECT_EQ(reason_name(static_cast<livekit::DisconnectReason>(99)), "Unknown(99)");
}

TEST(IceConfig, StunOnceTurnWithEscapedCredentials) {
  const auto config = webrtc_ice_config({
      {{"stun:stun.example:3478", "stun:second.example:3478"}, "", ""},
      {{"turn:turn.example:3478?transport=udp", "turns://turn.example:443?transport=tcp"}, "us er", "p@ss:word"},
      {{"http://not-ice.example", "nocolon"}, "", ""},
  });
  EXPECT_EQ(config.stun, "stun://stun.example:3478");
  EXPECT_EQ(config.turn, (std::vector<std::string>{"turn://us%20er:p%40ss%3Aword@turn.example:3478?transport=udp",
                                                   "turns://us%20er:p%40ss%3Aword@turn.example:443?transport=tcp"}));
  EXPECT_EQ(config.skipped, 2u);
  ASSERT_EQ(config.relays.size(), 2u);
  EXPECT_EQ(config.relays[0].host, "turn.example");
  EXPECT_EQ(config.relays[0].protocol, "udp");
  EXPECT_EQ(config.relays[1].protocol, "tls");
  EXPECT_EQ(webrtc_ice_config({{{"turn:[::1]:3478?transport=tcp"}, "u", "p"}}).relays[0].host, "::1");
  EXPECT_EQ(webrtc_ice_config({{{"turn:[::1]:3478?transport=tcp"}, "u", "p"}}).relays[0].protocol, "tcp");
}

// SPS, PPS and an IDR slice, the way an encoder writes them (three- and four-byte start codes).
const Bytes access_unit = {0, 0, 0, 1, 0x67, 0x42, 0xc0, 0x14, 0, 0, 1, 0x68, 0xce, 0x3c, 0x80,
                           0, 0, 1, 0x65, 0xb8, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02, 0x11, 0x22};

TEST(H264Framing, ClearHeaderEndsTwoBytesIntoTheFirstSlice) {
  EXPECT_EQ(h264::clear_header_length(access_unit), 20u);
  EXPECT_EQ(h264::clear_header_length(Bytes{0, 0, 1, 0x67, 0x42}), std::nullopt);  // no slice
  EXPECT_EQ(h264::clear_header_length(Bytes{7, 0, 0, 1, 0x65, 1, 2}), std::nullopt);  // data before the first
  EXPECT_EQ(h264::with_long_start_codes(Bytes{0, 0, 1, 9, 0, 0, 0, 1, 0x65}), (Bytes{0, 0, 0, 1, 9, 0, 0, 0, 1, 0x65}));
}

TEST(H264Framing, EscapingRemovesEveryStartCodeAndRoundTrips) {
  const Bytes data = {0, 0, 0, 0, 1, 0, 0, 2, 0, 0, 3, 5, 0, 0};
  const Bytes escaped = h264::escape(data);
  for (std::size_t i = 0; i + 2 < escaped.size(); ++i) {
    EXPECT_FALSE(escaped[i] == 0 && escaped[i + 1] == 0 && escaped[i + 2] <= 2) << i;
  }
  EXPECT_EQ(h264::unescape(escaped), data);
}

TEST(H264Framing, LengthPrefixedRoundTripKeepsTrailingZeros) {
  const Bytes annex_b = {0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x65, 0xb8, 0x0c, 0x00};
  auto avc = h264::avc_from_annex_b(annex_b);
  ASSERT_TRUE(avc);
  EXPECT_EQ(*avc, (Bytes{0, 0, 0, 2, 0x67, 0x42, 0, 0, 0, 4, 0x65, 0xb8, 0x0c, 0x00}));
  EXPECT_EQ(h264::annex_b_from_avc(*avc), annex_b);
  EXPECT_EQ(h264::annex_b_from_avc(Bytes{0, 0, 0, 9, 1, 2}), std::nullopt);  // a length past the end
}

TEST(FrameCryptor, SealsBehindTheClearHeaderAndOpensWithTheSameKeyOnly) {
  auto sender = FrameCryptor::from_shared_key("room key");
  auto receiver = FrameCryptor::from_shared_key("room key");
  auto stranger = FrameCryptor::from_shared_key("other key");
  ASSERT_TRUE(sender && receiver && stranger);
  const Bytes sealed = (*sender)->seal_h264(access_unit);

  const Bytes header = h264::with_long_start_codes(std::span(access_unit).first(20));
  ASSERT_GT(sealed.size(), header.size() + 16 + 12 + 2);
  EXPECT_TRUE(std::equal(header.begin(), header.end(), sealed.begin()));
  const auto tail = h264::unescape(std::span(sealed).subspan(header.size()));
  EXPECT_EQ(tail[tail.size() - 2], FrameCryptor::iv_length);
  EXPECT_EQ(tail.back(), FrameCryptor::key_index);
  // The sealed part stays one NAL unit: no start code after the header.
  EXPECT_EQ(h264::nal_offsets(sealed)->size(), 3u);

  auto opened = (*receiver)->open_h264(sealed);
  ASSERT_TRUE(opened);
  const Bytes expected = [&] {
    Bytes out = header;
    out.insert(out.end(), access_unit.begin() + 20, access_unit.end());
    return out;
  }();
  EXPECT_EQ(*opened, expected);
  EXPECT_FALSE((*stranger)->open_h264(sealed));

  Bytes tampered = sealed;
  tampered[header.size() + 1] ^= 0x01;
  EXPECT_FALSE((*receiver)->open_h264(tampered));
  // Two seals of one frame never share an IV.
  EXPECT_NE((*sender)->seal_h264(access_unit), sealed);
}

}  // namespace
}  // namespace tovik_app
