// A whole screen share through the real media room: a fixture window of the test's own X server
// captured, encoded, sealed with the room key and relayed through a local TURN server to the
// loopback stand-in of the media server, with the cursor messages, the encoder and relay events,
// the statistics and the endings the web client hears.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "desktop/capture/source_id.hpp"
#include "desktop/room/encoder.hpp"
#include "desktop/room/webrtc_room.hpp"
#include "desktop/streaming/session.hpp"
#include "desktop/tests/support/local_turn.hpp"
#include "desktop/tests/support/media_stand_in.hpp"
#include "desktop/tests/support/recorders.hpp"
#include "desktop/tests/support/x_fixture.hpp"

namespace tovik_app {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<MediaConnector> loopback_media() {
  EngineOptions engine;
  engine.local_addresses = {"127.0.0.1"};
  engine.timeout = 10s;
  return std::make_shared<WebrtcConnector>(engine);
}

// Fills in a plain request with no key, relay or ICE servers; a test that needs those sets them
// afterwards. The 320 by 240 limit equals the size of the windows both tests create, which lets
// the decoded size be compared exactly.
StartRequest share_of(std::uint32_t window, const MediaStandIn& media) {
  StartRequest request;
  request.source_id = source_id(SourceKind::window, window);
  request.url = media.url();
  request.token = "stand-in-token";
  request.fps = 15;
  request.max_width = 320;
  request.max_height = 240;
  return request;
}

TEST(ScreenShare, EncryptedAndRelayedIntoTheRoom) {
  test::XFixture x;
  const auto window = x.window({.title = "Shared", .app = "App", .x = 40, .y = 30, .width = 320, .height = 240,
                                .colour = 0x3366cc});
  LocalTurn turn;
  ASSERT_TRUE(turn.listening()) << "turnserver (coturn) did not start";
  MediaStandIn media({.e2ee_key = "room media key"});
  test::EventLog events;
  StreamingSession session(loopback_media(), [] { return X11Display::open(); }, events.sink(),
                           StreamingTimings{.controller_period = 200ms, .stats_window = 1000ms});

  StartRequest request = share_of(window, media);
  request.e2ee_key = "room media key";
  request.force_relay = true;
  request.ice_servers = {{{turn.url()}, "sharer", "turn-secret"}};
  auto started = session.start(request);
  ASSERT_TRUE(started) << started.error();

  // The window is placed at 40,30 and is 320 by 240, so 60,50 lies inside it, 20 pixels from its
  // left and top edges.
  ASSERT_EQ(system("xdotool mousemove 60 50"), 0);
  // Frames and cursor messages may arrive in either order, so one wait covers both, and the counts
  // printed on failure tell which one was short.
  EXPECT_TRUE(media.wait([](const auto& s) { return s.decoded_frames >= 10 && !s.cursor_messages.empty(); }))
      << media.seen().decoded_frames << " frames, " << media.seen().cursor_messages.size() << " cursor messages";
  // One copy for the checks below, so they all judge the same moment while the share keeps
  // running.
  const auto seen = media.seen();
  EXPECT_EQ(seen.undecryptable, 0u);
  EXPECT_EQ(seen.decoded_width, 320);
  EXPECT_EQ(seen.decoded_height, 240);
  // Fatal, because the next line calls back(), which is undefined on an empty list.
  ASSERT_FALSE(seen.cursor_messages.empty());
  EXPECT_TRUE(seen.cursor_messages.back().starts_with(R"({"x":)")) << seen.cursor_messages.back();

  ASSERT_TRUE(events.wait_for("streaming-relayed"));
  EXPECT_EQ(events.first("streaming-relayed"), (boost::json::value{{"protocol", "tcp"}, {"relayed", true}}));
  ASSERT_TRUE(events.wait_for("streaming-encoder"));
  // The expected values come from the encoder chosen on this machine, so the test holds with a
  // hardware encoder as well as a software one.
  const ScreenEncoder& encoder = *machine_screen_encoder();
  EXPECT_EQ(events.first("streaming-encoder"),
            (boost::json::value{{"implementation", encoder.implementation}, {"software", !encoder.hardware}}));
  EXPECT_EQ(session.hardware_encode_available(), encoder.hardware);

  const auto stats = session.stats().as_object();
  EXPECT_EQ(stats.at("active"), true);
  EXPECT_EQ(stats.at("sid"), "TR_standin");
  EXPECT_EQ(stats.at("mime_type"), "video/H264");
  // Fatal, because at() throws on a missing key and the whole report would then not be printed.
  ASSERT_TRUE(stats.contains("encoder")) << boost::json::serialize(stats);
  EXPECT_EQ(stats.at("encoder").at("frame_width"), 320);

  ASSERT_TRUE(session.stop(true));
  EXPECT_TRUE(events.wait_for("streaming-ended"));
  EXPECT_TRUE(media.wait([](const auto& s) { return s.client_left; }));
}

TEST(ScreenShare, TheServerEndingTheRoomIsADisconnect) {
  test::XFixture x;
  const auto window = x.window({.title = "Shared", .app = "App", .x = 0, .y = 0, .width = 320, .height = 240,
                                .colour = 0x00aa00});
  MediaStandIn media({});
  test::EventLog events;
  StreamingSession session(loopback_media(), [] { return X11Display::open(); }, events.sink(),
                           StreamingTimings{.controller_period = 200ms, .stats_window = 1000ms});
  ASSERT_TRUE(session.start(share_of(window, media)));
  // Waits for three decoded frames so that the leave message reaches a share that is already
  // running.
  EXPECT_TRUE(media.wait([](const auto& s) { return s.decoded_frames >= 3; }));

  media.send_leave(livekit::ROOM_DELETED);
  ASSERT_TRUE(events.wait_for("streaming-error"));
  EXPECT_EQ(events.first("streaming-error"), (boost::json::value{{"reason", "disconnected"}}));
  // Has to be checked before stop(), which brings the "streaming-ended" event itself. The
  // disconnect alone reports only the error.
  EXPECT_EQ(events.count("streaming-ended"), 0u);
  ASSERT_TRUE(session.stop(true));
  EXPECT_TRUE(events.wait_for("streaming-ended"));
}

}  // namespace
}  // namespace tovik_app
