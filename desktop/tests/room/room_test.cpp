// The media room against the loopback stand-in of the media server: joining with the token, a
// published screen track that the stand-in's own webrtcbin decodes (sealed with the room key and
// opened again), cursor data messages, and the room events of a leave, a dropped socket and close.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <boost/json.hpp>

#include "desktop/capture/frame_pool.hpp"
#include "desktop/room/encoder.hpp"
#include "desktop/room/webrtc_room.hpp"
#include "desktop/streaming/bitrate.hpp"
#include "desktop/streaming/controller.hpp"
#include "desktop/tests/support/recorders.hpp"
#include "desktop/tests/support/local_turn.hpp"
#include "desktop/tests/support/media_stand_in.hpp"

namespace tovik_app {
namespace {

using namespace std::chrono_literals;

EngineOptions loopback_engine() {
  EngineOptions engine;
  engine.local_addresses = {"127.0.0.1"};
  engine.timeout = 10s;
  engine.resume_delays = {50ms, 50ms};
  return engine;
}

PublishOptions h264(std::uint32_t fps) {
  PublishOptions options;
  options.codec = "H264";
  options.encoding = {2'000'000, static_cast<double>(fps), {}};
  return options;
}

// Pushes moving pictures at `fps` into a track from a thread of its own until stopped (or
// destroyed), so a test waits on what the receiver saw, not on a number of frames sent.
class FramePusher {
 public:
  FramePusher(LocalVideoTrack& track, Size size, int fps)
      : thread_([this, &track, size, fps] {
          FramePool pool;
          const auto start = std::chrono::steady_clock::now();
          for (int i = 0; !stop_; ++i) {
            FrameRef frame = pool.acquire(size.width, size.height);
            std::fill(frame->data.begin(), frame->data.end(), 128);
            for (std::uint32_t y = 0; y < size.height; ++y) {
              for (std::uint32_t x = 0; x < 32 && x < size.width; ++x) {
                frame->y()[y * size.width + (x + i * 4) % size.width] = 235;
              }
            }
            frame->timestamp_us = i * 1'000'000LL / fps;
            track.push(frame);
            std::this_thread::sleep_until(start + std::chrono::microseconds(frame->timestamp_us + 1'000'000LL / fps));
          }
        }) {}
  ~FramePusher() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct Published {
  std::shared_ptr<MediaRoom> room;
  std::shared_ptr<LocalVideoTrack> track;
  Publication publication;
};

Published join_and_publish(MediaStandIn& media, const RoomOptions& options, Size size = {320, 240}) {
  WebrtcConnector connector(loopback_engine());
  auto room = connector.connect(media.url(), "stand-in-token", options);
  EXPECT_TRUE(room) << room.error();
  if (!room) return {};
  auto track = (*room)->create_video_track("screen_share", size, {});
  auto publication = (*room)->publish(track, h264(30));
  EXPECT_TRUE(publication) << publication.error();
  return {*room, track, publication.value_or(Publication{})};
}

std::vector<RoomEvent> drain(MediaRoom& room) {
  std::vector<RoomEvent> events;
  while (auto event = room.next_event()) events.push_back(*event);
  return events;
}

// The room's events up to and with the first of `kind` (all of them if the room ends first).
std::vector<RoomEvent> events_until(MediaRoom& room, RoomEvent::Kind kind) {
  std::vector<RoomEvent> events;
  while (auto event = room.next_event()) {
    events.push_back(*event);
    if (event->kind == kind) break;
  }
  return events;
}

TEST(MediaRoom, WrongTokenIsRefusedWithoutShowingIt) {
  MediaStandIn media({});
  WebrtcConnector connector(loopback_engine());
  auto room = connector.connect(media.url(), "wrong-secret-token", {});
  ASSERT_FALSE(room);
  EXPECT_NE(room.error().find("could not reach the media server at ws://127.0.0.1:"), std::string::npos) << room.error();
  EXPECT_NE(room.error().find("access_token=<token>"), std::string::npos) << room.error();
  EXPECT_EQ(room.error().find("wrong-secret-token"), std::string::npos) << room.error();
  EXPECT_EQ(media.seen().refused, 1);
  EXPECT_EQ(media.seen().joins, 0);
}

TEST(MediaRoom, PublishedScreenDecodesAndCursorMessagesArrive) {
  MediaStandIn media({});
  auto share = join_and_publish(media, {});
  ASSERT_TRUE(share.room);
  EXPECT_EQ(share.room->name(), "server:s1:channel:c1");
  EXPECT_EQ(share.room->local_identity(), "user-1");
  EXPECT_EQ(share.publication.sid, "TR_standin");
  EXPECT_EQ(share.publication.mime_type, "video/H264");
  const auto track = media.seen().track;
  ASSERT_TRUE(track);
  EXPECT_EQ(track->name(), "screen_share");
  EXPECT_EQ(track->source(), livekit::SCREEN_SHARE);
  EXPECT_EQ(track->encryption(), livekit::Encryption::NONE);
  EXPECT_EQ(track->width(), 320u);

  FramePusher frames(*share.track, {320, 240}, 30);
  EXPECT_TRUE(media.wait([](const auto& s) { return s.decoded_frames >= 20; })) << media.seen().decoded_frames;
  // The data channels open with the media connection.
  bool sent = false;
  for (int i = 0; i < 100 && !sent; ++i, std::this_thread::sleep_for(50ms)) {
    sent = share.room->publish_data(R"({"x":1,"y":2,"visible":true,"sw":320,"sh":240})", "cursor", false).has_value();
  }
  frames.stop();
  EXPECT_TRUE(sent);
  EXPECT_TRUE(media.wait([](const auto& s) { return !s.cursor_messages.empty(); }));
  const auto seen = media.seen();
  EXPECT_EQ(seen.decoded_width, 320);
  EXPECT_EQ(seen.decoded_height, 240);
  ASSERT_FALSE(seen.cursor_messages.empty());
  EXPECT_EQ(seen.cursor_messages.front(), R"({"x":1,"y":2,"visible":true,"sw":320,"sh":240})");

  share.room->close();
  EXPECT_TRUE(media.wait([](const auto& s) { return s.client_left; }));
  const auto events = drain(*share.room);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, RoomEvent::Kind::disconnected);
  EXPECT_EQ(events[0].reason, "ClientInitiated");
}

TEST(MediaRoom, SealedFramesOpenWithTheRoomKey) {
  MediaStandIn media({.e2ee_key = "room media key"});
  RoomOptions options;
  options.e2ee_shared_key = "room media key";
  auto share = join_and_publish(media, options);
  ASSERT_TRUE(share.room);
  EXPECT_EQ(media.seen().track->encryption(), livekit::Encryption::GCM);
  FramePusher frames(*share.track, {320, 240}, 30);
  EXPECT_TRUE(media.wait([](const auto& s) { return s.decoded_frames >= 20; })) << media.seen().decoded_frames;
  frames.stop();
  EXPECT_EQ(media.seen().undecryptable, 0u);
  share.room->close();
}

TEST(MediaRoom, AKeyFrameALateViewerAsksForStillOpens) {
  MediaStandIn media({.e2ee_key = "room media key"});
  RoomOptions options;
  options.e2ee_shared_key = "room media key";
  auto share = join_and_publish(media, options);
  ASSERT_TRUE(share.room);
  FramePusher frames(*share.track, {320, 240}, 30);
  ASSERT_TRUE(media.wait([](const auto& s) { return s.decoded_frames >= 5; })) << media.seen().decoded_frames;
  const auto key_frames = [&] { return share.room->track_stats()->outbound_rtp.front().key_frames_encoded; };
  const std::uint32_t before = key_frames();
  media.request_key_frame();
  bool made = false;
  for (int i = 0; i < 200 && !made; ++i, std::this_thread::sleep_for(20ms)) made = key_frames() > before;
  ASSERT_TRUE(made) << "no key frame for the viewer's request";
  const std::size_t decoded = media.seen().decoded_frames;
  EXPECT_TRUE(media.wait([&](const auto& s) { return s.decoded_frames >= decoded + 10; }));
  frames.stop();
  EXPECT_EQ(media.seen().undecryptable, 0u);
  share.room->close();
}

TEST(MediaRoom, FramesSealedWithAnotherKeyDoNotOpen) {
  MediaStandIn media({.e2ee_key = "the right key"});
  RoomOptions options;
  options.e2ee_shared_key = "another key";
  auto share = join_and_publish(media, options);
  ASSERT_TRUE(share.room);
  FramePusher frames(*share.track, {320, 240}, 30);
  EXPECT_TRUE(media.wait([](const auto& s) { return s.undecryptable >= 5; })) << media.seen().undecryptable;
  frames.stop();
  EXPECT_EQ(media.seen().decoded_frames, 0u);
  share.room->close();
}

TEST(MediaRoom, TheServersSubscriberOfferIsAnsweredBesideThePublication) {
  MediaStandIn media({.offer_subscriber = true});
  auto share = join_and_publish(media, {});
  ASSERT_TRUE(share.room);
  EXPECT_TRUE(media.wait([](const auto& s) { return s.subscriber_connected; }));
  FramePusher frames(*share.track, {320, 240}, 30);
  EXPECT_TRUE(media.wait([](const auto& s) { return s.decoded_frames >= 5; })) << media.seen().decoded_frames;
  frames.stop();
  share.room->close();
}

TEST(MediaRoom, ASilentServerIsResumedAfterItsPingTimeout) {
  struct Case {
    bool answer_pings;
    std::size_t events_before_close;
  };
  for (const Case& c : {Case{true, 0}, Case{false, 2}}) {
    SCOPED_TRACE(c.answer_pings ? "pings answered" : "pings unanswered");
    MediaStandIn media({.ping_interval = 1, .ping_timeout = 1, .answer_pings = c.answer_pings});
    WebrtcConnector connector(loopback_engine());
    auto room = connector.connect(media.url(), "stand-in-token", {});
    ASSERT_TRUE(room) << room.error();
    EXPECT_TRUE(media.wait([](const auto& s) { return s.pings >= 2 || s.resumes >= 1; }, 5s));
    if (!c.answer_pings) {
      EXPECT_TRUE(media.wait([](const auto& s) { return s.resumes >= 1; }, 5s));
    }
    // Unanswered: closed once the room, too, says it is back (the stand-in's count may come first).
    // Answered: a moment for a resume that should not come.
    auto events = c.answer_pings ? std::vector<RoomEvent>{} : events_until(**room, RoomEvent::Kind::reconnected);
    if (c.answer_pings) std::this_thread::sleep_for(200ms);
    (*room)->close();
    for (auto& event : drain(**room)) events.push_back(std::move(event));
    ASSERT_EQ(events.size(), c.events_before_close + 1);
    if (!c.answer_pings) {
      EXPECT_EQ(events[0].kind, RoomEvent::Kind::reconnecting);
      EXPECT_EQ(events[1].kind, RoomEvent::Kind::reconnected);
    }
    EXPECT_EQ(media.seen().resumes, c.answer_pings ? 0 : 1);
  }
}

TEST(MediaRoom, ServerLeaveDisconnectsWithItsReason) {
  MediaStandIn media({});
  WebrtcConnector connector(loopback_engine());
  auto room = connector.connect(media.url(), "stand-in-token", {});
  ASSERT_TRUE(room) << room.error();
  media.send_leave(livekit::SERVER_SHUTDOWN);
  const auto events = drain(**room);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, RoomEvent::Kind::disconnected);
  EXPECT_EQ(events[0].reason, "ServerShutdown");
  (*room)->close();  // after the room ended on its own: nothing more happens
}

TEST(MediaRoom, DroppedSocketResumesOrDisconnects) {
  struct Case {
    bool refuse_resumes;
    std::vector<RoomEvent::Kind> kinds;
    std::string last_reason;
  };
  using K = RoomEvent::Kind;
  for (const Case& c : {Case{false, {K::reconnecting, K::reconnected, K::disconnected}, "ClientInitiated"},
                        Case{true, {K::reconnecting, K::disconnected}, "SignalClose"}}) {
    SCOPED_TRACE(c.refuse_resumes ? "resumes refused" : "resume accepted");
    MediaStandIn media({.refuse_resumes = c.refuse_resumes});
    WebrtcConnector connector(loopback_engine());
    auto room = connector.connect(media.url(), "stand-in-token", {});
    ASSERT_TRUE(room) << room.error();
    media.drop_socket();
    std::vector<RoomEvent> events;
    if (!c.refuse_resumes) {
      // Closed once both sides have seen the resume: the room says it is back, and the stand-in
      // has counted it (either may come first).
      events = events_until(**room, K::reconnected);
      EXPECT_TRUE(media.wait([](const auto& s) { return s.resumes == 1; }));
      (*room)->close();
    }
    for (auto& event : drain(**room)) events.push_back(std::move(event));
    std::vector<K> kinds;
    for (const auto& e : events) kinds.push_back(e.kind);
    EXPECT_EQ(kinds, c.kinds);
    if (!events.empty()) {
      EXPECT_EQ(events.back().reason, c.last_reason);
    }
  }
}

}  // namespace
}  // namespace tovik_app

namespace tovik_app {
namespace {

TEST(MediaRoom, StatisticsDescribeTheSentTrackAndItsPath) {
  MediaStandIn media({});
  auto share = join_and_publish(media, {});
  ASSERT_TRUE(share.room);
  FramePusher frames(*share.track, {320, 240}, 30);
  EXPECT_TRUE(media.wait([](const auto& s) { return s.decoded_frames >= 15; }));
  frames.stop();

  auto track = share.room->track_stats();
  ASSERT_TRUE(track) << track.error();
  ASSERT_EQ(track->outbound_rtp.size(), 1u);
  const auto& out = track->outbound_rtp.front();
  EXPECT_EQ(out.frame_width, 320u);
  EXPECT_EQ(out.frame_height, 240u);
  EXPECT_EQ(out.encoder_implementation, machine_screen_encoder()->implementation);
  EXPECT_EQ(out.target_bitrate, 2'000'000);
  EXPECT_GE(out.frames_encoded, 15u);
  EXPECT_GE(out.key_frames_encoded, 1u);
  EXPECT_GT(out.bytes_sent, 0u);
  EXPECT_GT(out.total_encode_time, 0.0);
  EXPECT_TRUE(share.room->set_max_bitrate(1'000'000));
  EXPECT_EQ(share.room->track_stats()->outbound_rtp.front().target_bitrate, 1'000'000);

  auto path = share.room->publisher_stats();
  ASSERT_TRUE(path) << path.error();
  EXPECT_FALSE(path->transports.empty());
  ASSERT_FALSE(path->local_candidates.empty());
  EXPECT_EQ(selected_relay_protocol(*path), std::nullopt);  // a direct loopback path
  share.room->close();
  EXPECT_FALSE(share.room->set_max_bitrate(1'000'000));
}

}  // namespace
}  // namespace tovik_app

namespace tovik_app {
namespace {

TEST(MediaRoom, RelayOnlyGoesThroughTurnOverTcp) {
  LocalTurn turn;
  ASSERT_TRUE(turn.listening()) << "turnserver (coturn) did not start";
  MediaStandIn media({});
  RoomOptions options;
  options.relay_only = true;
  options.ice_servers = {{{turn.url()}, "sharer", "turn-secret"}};
  auto share = join_and_publish(media, options);
  ASSERT_TRUE(share.room);
  // Once the path through the relay is up, the receiver starts from the key frame asked for then,
  // however many pictures went out before.
  const auto relayed = [&] {
    auto path = share.room->publisher_stats();
    return path && selected_relay_protocol(*path) == "tcp";
  };
  {
    FramePusher frames(*share.track, {320, 240}, 30);
    for (int i = 0; i < 300 && !relayed(); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(relayed()) << "the relayed path did not come up";
    EXPECT_TRUE(media.wait([](const auto& s) { return s.decoded_frames >= 1; })) << media.seen().decoded_frames;
    // Well before the encoder's own next key frame (every 120 pictures at 30 frames/s).
    EXPECT_LT(share.room->track_stats()->outbound_rtp.front().frames_encoded, 120u);
    EXPECT_TRUE(media.wait([](const auto& s) { return s.decoded_frames >= 15; })) << media.seen().decoded_frames;
  }
  share.room->close();
}

}  // namespace
}  // namespace tovik_app

namespace tovik_app {
namespace {

// Pictures with a moving band of noise over a quarter of their height, which no encoder can
// squeeze, so the stream needs a few Mbit/s.
class NoisePusher {
 public:
  NoisePusher(LocalVideoTrack& track, Size size, int fps)
      : thread_([this, &track, size, fps] {
          FramePool pool;
          std::uint64_t state = 88172645463325252ULL;
          const auto start = std::chrono::steady_clock::now();
          for (int i = 0; !stop_; ++i) {
            FrameRef frame = pool.acquire(size.width, size.height);
            std::fill(frame->data.begin(), frame->data.end(), 128);
            const std::uint32_t band = size.height / 4;
            const std::uint32_t top = (static_cast<std::uint32_t>(i) * 8) % (size.height - band);
            for (std::uint32_t y = top; y < top + band; ++y) {
              for (std::uint32_t x = 0; x < size.width; ++x) {
                state ^= state << 13, state ^= state >> 7, state ^= state << 17;
                frame->y()[y * size.width + x] = static_cast<std::uint8_t>(state);
              }
            }
            frame->timestamp_us = i * 1'000'000LL / fps;
            track.push(frame);
            std::this_thread::sleep_until(start + std::chrono::microseconds(frame->timestamp_us + 1'000'000LL / fps));
          }
        }) {}
  ~NoisePusher() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The adaptive controller on the real room, relayed through a TURN server that drops what goes
// above 1 Mbit/s: the receiver's reports show the loss, the room calls it bandwidth, and the
// controller lowers the ceiling step by step.
TEST(AdaptiveBitrate, StepsDownOnAThrottledLink) {
  LocalTurn turn({.udp = true, .max_bytes_per_second = 125'000});
  ASSERT_TRUE(turn.listening()) << "turnserver (coturn) did not start";
  MediaStandIn media({});
  EngineOptions engine = loopback_engine();
  engine.quality_window = 500ms;
  WebrtcConnector connector(engine);
  RoomOptions options;
  options.relay_only = true;
  options.ice_servers = {{{turn.url()}, "sharer", "turn-secret"}};
  auto room = connector.connect(media.url(), "stand-in-token", options);
  ASSERT_TRUE(room) << room.error();
  const Size size{480, 270};
  auto track = (*room)->create_video_track("screen_share", size, {});
  PublishOptions publish;
  publish.codec = "H264";
  publish.encoding = {10'000'000, 15, size};
  ASSERT_TRUE((*room)->publish(track, publish));

  NoisePusher frames(*track, size, 15);
  test::EventLog events;
  BitrateController controller(*room, events.sink(),
                               {.ceiling = 10'000'000, .software_cap = 10'000'000, .relay_cap = relay_cap(10'000'000)});
  for (int tick = 0; tick < 40 && controller.state().current() == 10'000'000; ++tick) {
    std::this_thread::sleep_for(600ms);
    controller.tick();
  }
  EXPECT_LT(controller.state().current(), 10'000'000u);
  const auto stats = (*room)->track_stats();
  ASSERT_TRUE(stats) << stats.error();
  ASSERT_FALSE(stats->outbound_rtp.empty());
  const OutboundRtpStats& sent = stats->outbound_rtp.front();
  EXPECT_EQ(sent.quality_limitation_reason, "bandwidth");
  EXPECT_GT(sent.quality_limitation_durations.at("bandwidth"), 0.0);
  EXPECT_EQ(sent.target_bitrate, static_cast<double>(controller.state().current()));
  EXPECT_EQ(events.first("streaming-relayed"), (boost::json::value{{"protocol", "udp"}, {"relayed", true}}));
  (*room)->close();
}

}  // namespace
}  // namespace tovik_app
