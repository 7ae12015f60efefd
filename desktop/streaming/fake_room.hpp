#pragma once

// A scripted media room for tests: it records what the session does (connections, tracks and
// their frames, publish options, bitrates, data messages, closes) and answers from a script
// (connect and publish results, statistics, room events).
//
//   auto connector = std::make_shared<FakeConnector>();
//   connector->script.publish_error = "refused";            // or leave the defaults: success
//   StreamingSession session(connector, ...);
//   auto room = connector->last_room();                     // after a connect
//   room->emit_event({RoomEvent::Kind::disconnected, "ServerShutdown"});
//   EXPECT_EQ(room->data_messages().back().topic, "cursor");
//
// Frames pushed into a fake track are released at once unless `hold_frames` keeps the newest
// ones, as a slow encoder would.

#include <condition_variable>
#include <deque>
#include <mutex>

#include "desktop/streaming/media_room.hpp"

namespace tovik_app {

struct FakeScript {
  std::optional<std::string> connect_error;
  std::optional<std::string> publish_error;
  std::string room_name = "server:s1:channel:c1";
  std::string identity = "user-1";
  std::string sid = "TR_fake";
  std::string mime_type = "video/H264";
  bool set_bitrate_result = true;
  std::deque<std::expected<StatsReport, std::string>> track_stats;      // popped per read; the last repeats
  std::deque<std::expected<StatsReport, std::string>> publisher_stats;  // likewise
  std::size_t hold_frames = 0;
  std::vector<std::string> encoder_backends = {"software"};
};

struct DataMessage {
  std::string payload, topic;
  bool reliable;
};

class FakeTrack final : public LocalVideoTrack {
 public:
  FakeTrack(std::string name, Size size, TrackHints hints, std::size_t hold) : name_(std::move(name)), size_(size),
                                                                               hints_(hints), hold_(hold) {}
  void push(FrameRef frame) override;
  const std::string& name() const override { return name_; }
  Size size() const override { return size_; }
  TrackHints hints() const { return hints_; }

  struct Pushed {
    Size size;
    std::int64_t timestamp_us;
    const I420Frame* address;
  };
  std::vector<Pushed> pushed() const;
  bool wait_for_frames(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Whether a frame still held by this track was pushed again (written while the encoder read it).
  bool reused_held_frame() const;

 private:
  std::string name_;
  Size size_;
  TrackHints hints_;
  std::size_t hold_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Pushed> pushed_;
  std::deque<FrameRef> held_;
  bool reused_held_ = false;
};

class FakeRoom final : public MediaRoom {
 public:
  explicit FakeRoom(FakeScript& script) : script_(script) {}

  std::string name() const override { return script_.room_name; }
  std::string local_identity() const override { return script_.identity; }
  std::shared_ptr<LocalVideoTrack> create_video_track(std::string name, Size size, TrackHints hints) override;
  std::expected<Publication, std::string> publish(const std::shared_ptr<LocalVideoTrack>& track,
                                                  const PublishOptions& options) override;
  bool set_max_bitrate(std::uint64_t bits_per_second) override;
  std::expected<StatsReport, std::string> track_stats() override;
  std::expected<StatsReport, std::string> publisher_stats() override;
  std::expected<void, std::string> publish_data(std::string_view payload, std::string_view topic,
                                                bool reliable) override;
  std::optional<RoomEvent> next_event() override;
  void close() override;

  // Script and inspection.
  void emit_event(RoomEvent event);
  std::shared_ptr<FakeTrack> track() const;
  std::optional<PublishOptions> published() const;
  std::vector<std::uint64_t> bitrates() const;
  std::vector<DataMessage> data_messages() const;
  bool wait_for_data(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  bool closed() const;
  bool wait_closed(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // While set, publish_data waits (a slow data channel).
  void hold_data(bool hold);
  // Until `count` calls of publish_data have begun, held or not.
  bool wait_for_data_publishes(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  FakeScript& script_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::shared_ptr<FakeTrack> track_;
  std::optional<PublishOptions> published_;
  std::vector<std::uint64_t> bitrates_;
  std::vector<DataMessage> data_;
  std::deque<RoomEvent> events_;
  bool closed_ = false;
  bool hold_data_ = false;
  std::size_t data_publishes_ = 0;
};

class FakeConnector final : public MediaConnector {
 public:
  FakeScript script;

  struct Connection {
    std::string url, token;
    RoomOptions options;
  };

  std::expected<std::shared_ptr<MediaRoom>, std::string> connect(std::string_view url, std::string_view token,
                                                                 const RoomOptions& options) override;
  std::vector<std::string> encoder_backends() override { return script.encoder_backends; }

  std::shared_ptr<FakeRoom> last_room() const;
  std::vector<Connection> connections() const;
  // Runs while connect is in progress (after the call was recorded, before it answers).
  std::function<void()> during_connect;

 private:
  mutable std::mutex mutex_;
  std::vector<Connection> connections_;
  std::shared_ptr<FakeRoom> last_;
};

}  // namespace tovik_app
