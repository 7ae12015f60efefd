// The screen-share session over the scripted room and a display made of data: what it publishes,
// what it tells the web client, and how starts, stops and failures end a share.

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "desktop/streaming/fake_room.hpp"
#include "desktop/streaming/session.hpp"
#include "desktop/tests/support/fake_display.hpp"
#include "desktop/tests/support/recorders.hpp"

namespace tovik_app {
namespace {

using test::EventLog;

bool test_wait(const std::function<bool()>& done) {
  for (int i = 0; i < 400 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return done();
}
using test::FakeDisplay;

struct Fixture {
  std::shared_ptr<FakeConnector> connector = std::make_shared<FakeConnector>();
  std::shared_ptr<FakeDisplay::Script> display = std::make_shared<FakeDisplay::Script>();
  EventLog events;
  std::unique_ptr<StreamingSession> session;

  explicit Fixture(std::chrono::milliseconds controller_period = std::chrono::milliseconds(20)) {
    display->windows.push_back({.id = 7, .title = "Editor", .app_name = "Code", .x = 100, .y = 40, .width = 640,
                                .height = 360});
    session = std::make_unique<StreamingSession>(
        connector, FakeDisplay::opener(display), events.sink(),
        StreamingTimings{.controller_period = controller_period, .stats_window = std::chrono::milliseconds(100)});
  }
  ~Fixture() { session.reset(); }

  static StartRequest request(std::string source = "window:7") {
    StartRequest r;
    r.source_id = std::move(source);
    r.url = "wss://media.example/rtc";
    r.token = "eyJ.token.here";
    r.fps = 30;
    r.max_width = 320;
    r.max_height = 180;
    return r;
  }
};

TEST(StreamingSession, PublishOptionsFollowTheRequest) {
  struct Case {
    const char* name;
    std::function<void(StartRequest&)> change;
    bool hardware;
    std::string codec;
    std::uint64_t ceiling;
    bool low_layer;
    bool text;
  } cases[] = {
      {"defaults on software", [](StartRequest&) {}, false, "H264", 3'500'000, false, false},
      {"defaults on hardware: the low layer", [](StartRequest&) {}, true, "H264", 5'000'000, true, false},
      {"simulcast off", [](StartRequest& r) { r.enable_simulcast = false; }, true, "H264", 5'000'000, false, false},
      {"simulcast on without hardware", [](StartRequest& r) { r.enable_simulcast = true; }, false, "H264", 3'500'000,
       false, false},
      {"av1", [](StartRequest& r) { r.codec = "av1"; }, false, "AV1", 3'500'000, false, false},
      {"AV1", [](StartRequest& r) { r.codec = "AV1"; }, false, "AV1", 3'500'000, false, false},
      {"Av1 is H.264", [](StartRequest& r) { r.codec = "Av1"; }, false, "H264", 3'500'000, false, false},
      {"av1 and a blank is H.264", [](StartRequest& r) { r.codec = "av1 "; }, false, "H264", 3'500'000, false, false},
      {"text mode", [](StartRequest& r) { r.share_mode = "text"; }, false, "H264", 3'500'000, false, true},
      {"Text is motion", [](StartRequest& r) { r.share_mode = "Text"; }, false, "H264", 3'500'000, false, false},
      {"a given ceiling", [](StartRequest& r) { r.max_bitrate = 2'000'000; }, false, "H264", 2'000'000, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.connector->script.encoder_backends = c.hardware ? std::vector<std::string>{"software", "hardware"}
                                                      : std::vector<std::string>{"software"};
    if (c.codec == "AV1") f.connector->script.mime_type = "video/AV1";
    StartRequest request = Fixture::request();
    c.change(request);
    ASSERT_TRUE(f.session->start(request).has_value());
    const auto options = f.connector->last_room()->published();
    ASSERT_TRUE(options.has_value());
    EXPECT_EQ(options->codec, c.codec);
    EXPECT_EQ(options->encoding.max_bitrate, c.ceiling);
    EXPECT_EQ(options->encoding.max_framerate, 30.0);
    EXPECT_EQ(options->simulcast, c.low_layer);
    EXPECT_EQ(options->low_layer.has_value(), c.low_layer);
    if (c.low_layer) {
      EXPECT_EQ(options->low_layer->max_bitrate, 2'500'000U);
      EXPECT_EQ(options->low_layer->max_framerate, 15.0);
      EXPECT_EQ(options->low_layer->size, (Size{320, 180}));
    }
    EXPECT_EQ(options->degradation, c.text ? Degradation::maintain_resolution : Degradation::disabled);
    const auto track = f.connector->last_room()->track();
    EXPECT_EQ(track->name(), "screen_share");
    EXPECT_EQ(track->size(), (Size{320, 180}));
    EXPECT_EQ(track->hints().text, c.text);
    EXPECT_EQ(f.events.count("streaming-warning"), 0U);
  }
}

TEST(StreamingSession, ConnectionOptionsTreatEmptyValuesAsAbsent) {
  Fixture f;
  StartRequest request = Fixture::request();
  request.e2ee_key = "";
  ASSERT_TRUE(f.session->start(request).has_value());
  request.e2ee_key = "shared secret";
  request.ice_servers = {{{"turn:127.0.0.1:3478?transport=tcp"}, "u", "p"}};
  request.force_relay = true;
  ASSERT_TRUE(f.session->start(request).has_value());
  const auto connections = f.connector->connections();
  ASSERT_EQ(connections.size(), 2U);
  EXPECT_FALSE(connections[0].options.e2ee_shared_key.has_value());
  EXPECT_TRUE(connections[0].options.ice_servers.empty());
  EXPECT_FALSE(connections[0].options.relay_only);
  EXPECT_FALSE(connections[0].options.auto_subscribe);
  EXPECT_EQ(connections[1].options.e2ee_shared_key, "shared secret");
  EXPECT_EQ(connections[1].options.ice_servers.size(), 1U);
  EXPECT_TRUE(connections[1].options.relay_only);
  EXPECT_EQ(connections[1].token, "eyJ.token.here");
}

TEST(StreamingSession, AShareRunsUntilStopAndOnlyAStopOfAShareSendsEnded) {
  Fixture f;
  f.connector->script.hold_frames = 4;  // a slow encoder keeps its last frames
  StatsReport main_layer;
  main_layer.outbound_rtp = {{.frame_width = 320, .frame_height = 180, .encoder_implementation = "OpenH264"}};
  f.connector->script.track_stats = {main_layer};
  const std::uint64_t before = f.session->generation();
  ASSERT_TRUE(f.session->stop(true).has_value());
  EXPECT_EQ(f.events.names(), std::vector<std::string>{}) << "no share: nothing is sent";
  EXPECT_EQ(f.session->generation(), before + 1);

  ASSERT_TRUE(f.session->start(Fixture::request()).has_value());
  auto room = f.connector->last_room();
  ASSERT_TRUE(room->track()->wait_for_frames(10));
  ASSERT_TRUE(room->wait_for_data(3));
  EXPECT_EQ(room->data_messages().back().topic, "cursor");
  EXPECT_FALSE(room->data_messages().back().reliable);
  EXPECT_EQ(room->data_messages().back().payload, R"({"x":-90,"y":-30,"visible":false,"sw":640,"sh":360})");
  ASSERT_TRUE(f.events.wait_for("streaming-preview"));
  ASSERT_TRUE(f.events.wait_for("streaming-stats"));
  ASSERT_TRUE(f.events.wait_for("streaming-encoder"));
  EXPECT_TRUE(test_wait([&] { return !room->bitrates().empty(); })) << "the controller applied the ceiling";
  EXPECT_EQ(f.session->stats().at("active"), true);

  ASSERT_TRUE(f.session->stop(true).has_value());
  EXPECT_TRUE(room->wait_closed());
  EXPECT_EQ(f.events.names(),
            (std::vector<std::string>{"streaming-encoder", "streaming-relayed", "streaming-ended"}));
  const std::size_t frames = room->track()->pushed().size();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(room->track()->pushed().size(), frames) << "the capture thread was joined";
  for (const auto& frame : room->track()->pushed()) EXPECT_EQ(frame.size, (Size{320, 180}));
  EXPECT_FALSE(room->track()->reused_held_frame()) << "a frame the encoder still held was written again";
  EXPECT_EQ(boost::json::serialize(f.session->stats()), R"({"active":false})");
  ASSERT_TRUE(f.session->stop(true).has_value());
  EXPECT_EQ(f.events.count("streaming-ended"), 1U);
}

TEST(StreamingSession, ASecondStartReplacesTheFirstShareSilently) {
  Fixture f;
  ASSERT_TRUE(f.session->start(Fixture::request()).has_value());
  auto first = f.connector->last_room();
  ASSERT_TRUE(f.session->start(Fixture::request("monitor:1")).has_value());
  auto second = f.connector->last_room();
  EXPECT_NE(first, second);
  EXPECT_TRUE(first->wait_closed());
  EXPECT_FALSE(second->closed());
  EXPECT_EQ(f.events.count("streaming-ended"), 0U);
  ASSERT_TRUE(second->track()->wait_for_frames(2));
  EXPECT_EQ(second->track()->pushed().front().size, (Size{320, 180}));
}

TEST(StreamingSession, AStopDuringTheConnectionSupersedesTheStart) {
  Fixture f;
  std::thread stopper;
  f.connector->during_connect = [&] {
    stopper = std::thread([&] { (void)f.session->stop(true); });
    stopper.join();
  };
  const auto started = f.session->start(Fixture::request());
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error(), "Streaming start was superseded by a concurrent start/stop");
  auto room = f.connector->last_room();
  EXPECT_TRUE(room->wait_closed());
  EXPECT_EQ(boost::json::serialize(f.session->stats()), R"({"active":false})");
  EXPECT_EQ(f.events.count("streaming-ended"), 0U);
}

TEST(StreamingSession, StartFailuresAnswerTheirTextAndCloseAJoinedRoom) {
  struct Case {
    const char* name;
    std::function<void(Fixture&, StartRequest&)> script;
    std::string error;
    bool joined;
  } cases[] = {
      {"refused connection", [](Fixture& f, StartRequest&) { f.connector->script.connect_error = "401 invalid token"; },
       "Failed to connect to LiveKit: 401 invalid token", false},
      {"unknown window", [](Fixture&, StartRequest& r) { r.source_id = "window:8"; }, "Window not found: 8", true},
      {"bad source id", [](Fixture&, StartRequest& r) { r.source_id = "window:7:1"; },
       "Invalid source_id: window:7:1", true},
      {"unknown kind", [](Fixture&, StartRequest& r) { r.source_id = "screen:1"; }, "Unknown source kind: screen", true},
      {"refused publish", [](Fixture& f, StartRequest&) { f.connector->script.publish_error = "no codec"; },
       "Failed to publish track: no codec", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    StartRequest request = Fixture::request();
    c.script(f, request);
    const auto started = f.session->start(request);
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error(), c.error);
    auto room = f.connector->last_room();
    EXPECT_EQ(room != nullptr, c.joined);
    if (room) {
      EXPECT_TRUE(room->wait_closed());
    }
    EXPECT_EQ(boost::json::serialize(f.session->stats()), R"({"active":false})");
  }
}

TEST(StreamingSession, AnotherNegotiatedCodecWarnsAndTheShareGoesOn) {
  Fixture f;
  StartRequest request = Fixture::request();
  request.codec = "av1";
  ASSERT_TRUE(f.session->start(request).has_value());
  ASSERT_TRUE(f.events.wait_for("streaming-warning"));
  EXPECT_EQ(f.events.first("streaming-warning"),
            (boost::json::object{{"code", "codec_fallback"},
                                 {"message", "Requested AV1 but server negotiated video/H264. Your GPU may not support "
                                             "AV1 encoding — falling back to H.264."}}));
  EXPECT_TRUE(f.connector->last_room()->track()->wait_for_frames(2));
}

TEST(StreamingSession, RoomEventsAndALostSourceEndTheShareAsTheWebClientExpects) {
  {
    SCOPED_TRACE("the room reconnects, then disconnects on its own");
    Fixture f;
    ASSERT_TRUE(f.session->start(Fixture::request()).has_value());
    auto room = f.connector->last_room();
    room->emit_event({RoomEvent::Kind::reconnecting, ""});
    room->emit_event({RoomEvent::Kind::reconnected, ""});
    room->emit_event({RoomEvent::Kind::disconnected, "ServerShutdown"});
    ASSERT_TRUE(f.events.wait_for("streaming-error"));
    EXPECT_EQ(f.events.first("streaming-error"), (boost::json::object{{"reason", "disconnected"}}));
    EXPECT_EQ(f.events.first("streaming-reconnecting"), (boost::json::object{{"status", "reconnecting"}}));
    ASSERT_TRUE(f.session->stop(true).has_value());
    EXPECT_EQ(f.events.names(), (std::vector<std::string>{"streaming-reconnecting", "streaming-reconnected",
                                                          "streaming-error", "streaming-ended"}));
  }
  {
    SCOPED_TRACE("the window is lost");
    Fixture f;
    f.display->fail_after = 5;
    ASSERT_TRUE(f.session->start(Fixture::request()).has_value());
    auto room = f.connector->last_room();
    ASSERT_TRUE(f.events.wait_for("streaming-ended"));
    EXPECT_TRUE(room->wait_closed());
    EXPECT_EQ(f.events.names(), (std::vector<std::string>{"streaming-error", "streaming-ended"}));
    EXPECT_EQ(f.events.first("streaming-error"), (boost::json::object{{"reason", "source_lost"}}));
    // The dead share stays registered until the web client stops it, which says "ended" again.
    EXPECT_EQ(f.session->stats().at("active"), true);
    ASSERT_TRUE(f.session->stop(true).has_value());
    EXPECT_EQ(f.events.count("streaming-ended"), 2U);
    EXPECT_EQ(f.events.count("streaming-error"), 1U) << "the room closed after the stop flag: no disconnect error";
  }
}

TEST(StreamingSession, StatisticsDescribeTheMainLayer) {
  Fixture f(std::chrono::hours(1));  // no controller tick reads the scripted statistics first
  StatsReport report;
  report.outbound_rtp = {{.rid = "q", .frame_width = 320, .frame_height = 180, .target_bitrate = 2.5e6},
                         {.rid = "f", .frame_width = 640, .frame_height = 360, .target_bitrate = 5e6,
                          .encoder_implementation = "OpenH264", .quality_limitation_durations = {{"none", 4.5}},
                          .frames_per_second = std::numeric_limits<double>::quiet_NaN()}};
  f.connector->script.track_stats = {report, std::unexpected(std::string("peer connection closed"))};
  ASSERT_TRUE(f.session->start(Fixture::request()).has_value());
  const boost::json::value stats = f.session->stats();
  EXPECT_EQ(boost::json::serialize(stats),
            R"({"active":true,"encoder":{"bytes_sent":0,"encoder_implementation":"OpenH264","frame_height":360,)"
            R"("frame_width":640,"frames_encoded":0,"frames_per_second":null,"key_frames_encoded":0,"nack_count":0,)"
            R"("pli_count":0,"power_efficient_encoder":false,"quality_limitation_durations":{"none":4.5E0},)"
            R"("quality_limitation_reason":"none","quality_limitation_resolution_changes":0,"rid":"f",)"
            R"("target_bitrate":5E6,"total_encode_time":0E0,"total_packet_send_delay":0E0},)"
            R"("mime_type":"video/H264","sid":"TR_fake"})");
  EXPECT_EQ(boost::json::serialize(f.session->stats()),
            R"({"active":true,"mime_type":"video/H264","sid":"TR_fake","stats_error":"peer connection closed"})");
}

TEST(StreamingSession, ThePreviewSwitchActsOnTheRunningShareOnly) {
  Fixture f;
  f.session->set_preview_enabled(false);  // before the start: no effect on it
  ASSERT_TRUE(f.session->start(Fixture::request()).has_value());
  ASSERT_TRUE(f.events.wait_for("streaming-preview"));
  f.session->set_preview_enabled(false);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const std::size_t previews = f.events.count("streaming-preview");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(f.events.count("streaming-preview"), previews);
}

TEST(CursorSender, OnlyTheNewestQueuedPositionIsPublished) {
  auto connector = std::make_shared<FakeConnector>();
  auto room = std::static_pointer_cast<FakeRoom>(*connector->connect("wss://m", "t", {}));
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto [tx, rx] = make_channel<std::string>();
  room->hold_data(true);
  spawn_cursor_sender(std::move(rx), stop, room);
  tx.send("first");
  ASSERT_TRUE(room->wait_for_data_publishes(1));  // the sender is inside the slow publish
  tx.send("second");
  tx.send("third");
  tx.send("fourth");
  room->hold_data(false);
  ASSERT_TRUE(room->wait_for_data(2));
  stop->store(true);
  tx.send("after the stop");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const auto sent = room->data_messages();
  ASSERT_EQ(sent.size(), 2U);
  EXPECT_EQ(sent[0].payload, "first");
  EXPECT_EQ(sent[1].payload, "fourth");
}

TEST(StreamingLogs, AddressesLoseTheirQueryAndUserPart) {
  struct Case {
    std::string_view url, logged;
  } cases[] = {
      {"wss://media.example/rtc", "wss://media.example/rtc"},
      {"wss://media.example/rtc?access_token=eyJabc&x=1", "wss://media.example/rtc"},
      {"wss://user:secret@media.example:7880", "wss://media.example:7880"},
      {"ws://127.0.0.1:7880#frag", "ws://127.0.0.1:7880"},
  };
  for (const auto& c : cases) EXPECT_EQ(loggable_url(c.url), c.logged);
}

}  // namespace
}  // namespace tovik_app
