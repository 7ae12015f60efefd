#include "desktop/room/webrtc_room.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <random>

#include <boost/json.hpp>
#include <fmt/core.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/video/video.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>
#include <nice/agent.h>

#include "desktop/core/log.hpp"
#include "desktop/room/encoder.hpp"
#include "desktop/room/frame_cryptor.hpp"
#include "desktop/room/glib_loop.hpp"
#include "desktop/room/ice_config.hpp"
#include "desktop/room/signal_client.hpp"
#include "desktop/room/webrtc_stats.hpp"
#include "desktop/streaming/field_trials.hpp"
#include "desktop/streaming/quality.hpp"

namespace tovik_app {
namespace {

constexpr std::string_view target = "tovik_app::media_room";

template <class T>
std::optional<T> wait_for(std::future<T>& future, std::chrono::milliseconds timeout) {
  if (future.wait_for(timeout) != std::future_status::ready) return std::nullopt;
  return future.get();
}

std::string random_id(std::string_view prefix) {
  static std::mutex mutex;
  static std::mt19937_64 generator{std::random_device{}()};
  std::lock_guard lock(mutex);
  return fmt::format("{}{:012x}", prefix, generator() & 0xffffffffffffULL);
}

// The buffers an appsrc or a queue holds (the property is 64-bit on one and 32-bit on the other).
std::uint64_t current_level(GstElement* element) {
  if (element == nullptr) return 0;
  GParamSpec* spec = g_object_class_find_property(G_OBJECT_GET_CLASS(element), "current-level-buffers");
  if (spec == nullptr) return 0;
  GValue value = G_VALUE_INIT;
  g_value_init(&value, spec->value_type);
  g_object_get_property(G_OBJECT(element), "current-level-buffers", &value);
  GValue wide = G_VALUE_INIT;
  g_value_init(&wide, G_TYPE_UINT64);
  const std::uint64_t level = g_value_transform(&value, &wide) ? g_value_get_uint64(&wide) : 0;
  g_value_unset(&value);
  g_value_unset(&wide);
  return level;
}

GstElement* make(const char* factory, const char* name) {
  GstElement* element = gst_element_factory_make(factory, name);
  if (element == nullptr) log_error(target, fmt::format("GStreamer element {} is missing", factory));
  return element;
}

// The codec the answer settled on for the first media section: "video/H264", or empty.
std::string negotiated_mime(const GstSDPMessage* sdp) {
  for (guint m = 0; m < gst_sdp_message_medias_len(sdp); ++m) {
    const GstSDPMedia* media = gst_sdp_message_get_media(sdp, m);
    if (std::string_view(gst_sdp_media_get_media(media)) != "video" || gst_sdp_media_formats_len(media) == 0) continue;
    const std::string format = gst_sdp_media_get_format(media, 0);
    for (guint a = 0; a < gst_sdp_media_attributes_len(media); ++a) {
      const GstSDPAttribute* attribute = gst_sdp_media_get_attribute(media, a);
      if (std::string_view(attribute->key) != "rtpmap" || attribute->value == nullptr) continue;
      std::string_view value(attribute->value);
      if (value.substr(0, format.size() + 1) != format + " ") continue;
      std::string_view codec = value.substr(format.size() + 1);
      return "video/" + std::string(codec.substr(0, codec.find('/')));
    }
  }
  return {};
}

std::vector<std::string> media_ids(const GstSDPMessage* sdp) {
  std::vector<std::string> mids;
  for (guint m = 0; m < gst_sdp_message_medias_len(sdp); ++m) {
    const char* mid = gst_sdp_media_get_attribute_val(gst_sdp_message_get_media(sdp, m), "mid");
    mids.emplace_back(mid != nullptr ? mid : "");
  }
  return mids;
}

void gst_init_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    gst_init(nullptr, nullptr);
    // Checked and logged once, as the engine starts; webrtcbin has no trials to switch.
    apply_field_trials_from_environment();
  });
}

class WebrtcVideoTrack final : public LocalVideoTrack {
 public:
  WebrtcVideoTrack(std::string name, Size size, TrackHints hints) : name_(std::move(name)), size_(size), hints_(hints) {}
  ~WebrtcVideoTrack() override { detach(); }

  void push(FrameRef frame) override {
    std::lock_guard lock(mutex_);
    if (source_ == nullptr || !frame) return;
    if (!first_us_) first_us_ = frame->timestamp_us;
    const std::int64_t since = std::max<std::int64_t>(0, frame->timestamp_us - *first_us_);
    GstClockTime pts = static_cast<GstClockTime>(since) * 1000;
    if (last_pts_ && pts <= *last_pts_) pts = *last_pts_ + 1;
    last_pts_ = pts;
    counters_->note_offered();
    gst_app_src_push_buffer(GST_APP_SRC(source_), wrap_frame(std::move(frame), pts));
  }
  const std::string& name() const override { return name_; }
  Size size() const override { return size_; }
  TrackHints hints() const { return hints_; }

  void attach(GstElement* source, std::shared_ptr<EncoderCounters> counters) {
    std::lock_guard lock(mutex_);
    source_ = GST_ELEMENT(gst_object_ref(source));
    counters_ = std::move(counters);
  }
  void detach() {
    std::lock_guard lock(mutex_);
    if (source_ != nullptr) gst_object_unref(source_);
    source_ = nullptr;
  }

 private:
  std::string name_;
  Size size_;
  TrackHints hints_;
  std::mutex mutex_;
  GstElement* source_ = nullptr;
  std::shared_ptr<EncoderCounters> counters_;
  std::optional<std::int64_t> first_us_;
  std::optional<GstClockTime> last_pts_;
};

class WebrtcRoom final : public MediaRoom {
 public:
  WebrtcRoom(EngineOptions engine, RoomOptions options, std::string url, std::string token)
      : engine_(std::move(engine)), options_(std::move(options)), url_(std::move(url)), token_(std::move(token)) {}
  ~WebrtcRoom() override {
    close();
    loop_.call([this] { signal_.reset(); });
  }

  std::expected<void, std::string> join();

  std::string name() const override { return room_name_; }
  std::string local_identity() const override { return identity_; }
  std::shared_ptr<LocalVideoTrack> create_video_track(std::string name, Size size, TrackHints hints) override {
    return std::make_shared<WebrtcVideoTrack>(std::move(name), size, hints);
  }
  std::expected<Publication, std::string> publish(const std::shared_ptr<LocalVideoTrack>& track,
                                                  const PublishOptions& options) override;
  bool set_max_bitrate(std::uint64_t bits_per_second) override;
  std::expected<StatsReport, std::string> track_stats() override;
  std::expected<StatsReport, std::string> publisher_stats() override;
  std::expected<void, std::string> publish_data(std::string_view payload, std::string_view topic,
                                                bool reliable) override;
  std::optional<RoomEvent> next_event() override;
  void close() override;

 private:
  // Loop thread.
  void open_signal(const SignalAddress& address, std::function<void(std::optional<std::string>)> opened);
  void on_signal(livekit::SignalResponse response);
  void on_signal_closed(const std::string& why);
  void resume(std::size_t attempt);
  void end_room(const std::string& reason);
  void send_ping();
  std::expected<void, std::string> build_pipeline(WebrtcVideoTrack& track, const PublishOptions& options,
                                                  const ScreenEncoder& chosen);
  void configure_ice(GstElement* webrtc);
  void answer_subscriber(const livekit::SessionDescription& offer);
  void teardown_subscriber();
  void negotiate_if_ready();
  void on_offer(GstWebRTCSessionDescription* offer);
  void apply_answer(const livekit::SessionDescription& answer);
  void add_remote_candidate(const livekit::TrickleRequest& trickle);
  void send_candidate(livekit::SignalTarget side, guint mline, const std::string& candidate);
  void teardown_pipeline();

  std::expected<GstStructure*, std::string> read_stats();
  void push_event(RoomEvent event);
  void end_events();

  static void on_negotiation_needed(GstElement*, gpointer self);
  static void on_ice_candidate(GstElement*, guint mline, gchar* candidate, gpointer self);
  static void on_subscriber_candidate(GstElement*, guint mline, gchar* candidate, gpointer self);
  static void on_subscriber_pad(GstElement*, GstPad* pad, gpointer self);
  static void on_ice_state(GObject*, GParamSpec*, gpointer self);
  static void on_connection_state(GObject*, GParamSpec*, gpointer self);
  void request_key_frame(std::string_view why);
  void key_frame_at_first_receiver_report();
  static void on_offer_created(GstPromise* promise, gpointer self);
  static GstPadProbeReturn on_encoded(GstPad*, GstPadProbeInfo* info, gpointer self);
  static GstPadProbeReturn on_encoder_input(GstPad*, GstPadProbeInfo* info, gpointer self);
  static GstPadProbeReturn on_encoder_output(GstPad*, GstPadProbeInfo* info, gpointer self);
  static GstPadProbeReturn on_packets_queued(GstPad*, GstPadProbeInfo* info, gpointer self);
  static GstPadProbeReturn on_key_unit_to_payloader(GstPad*, GstPadProbeInfo* info, gpointer self);
  static GstPadProbeReturn on_packets_sent(GstPad*, GstPadProbeInfo* info, gpointer self);
  static GstPadProbeReturn on_payload_caps(GstPad*, GstPadProbeInfo* info, gpointer self);
  static gboolean on_bus(GstBus*, GstMessage* message, gpointer self);

  GLibLoop loop_{"media-room"};
  EngineOptions engine_;
  RoomOptions options_;
  std::string url_;
  std::string token_;
  std::string room_name_;
  std::string identity_;
  std::string participant_sid_;
  std::vector<IceServer> join_ice_servers_;
  std::unique_ptr<FrameCryptor> cryptor_;

  // Loop thread only.
  std::unique_ptr<SignalClient> signal_;
  std::shared_ptr<std::promise<std::expected<void, std::string>>> joined_;
  std::map<std::string, std::shared_ptr<std::promise<livekit::TrackInfo>>> pending_tracks_;
  std::shared_ptr<std::promise<std::string>> answered_;
  guint ping_timer_ = 0;
  guint receiver_report_timer_ = 0;
  std::chrono::seconds ping_timeout_{0};
  std::chrono::steady_clock::time_point last_heard_;
  std::optional<std::chrono::steady_clock::time_point> last_ping_;  // the oldest unanswered one
  bool closing_ = false;
  bool resuming_ = false;
  bool negotiation_needed_ = false;
  bool caps_ready_ = false;
  bool offered_ = false;
  std::vector<std::string> mids_;
  // The subscriber connection the server offers: answered so the session is complete, its media
  // (nothing, as nothing is subscribed) dropped.
  GstElement* subscriber_pipeline_ = nullptr;
  GstElement* subscriber_ = nullptr;
  std::vector<std::string> subscriber_mids_;

  // Set on the loop thread while publishing, read by the statistics and data calls.
  std::mutex media_mutex_;
  GstElement* pipeline_ = nullptr;
  GstElement* webrtc_ = nullptr;
  GstElement* encoder_ = nullptr;
  GstWebRTCDataChannel* lossy_ = nullptr;
  GstWebRTCDataChannel* reliable_ = nullptr;
  std::shared_ptr<WebrtcVideoTrack> track_;
  std::shared_ptr<EncoderCounters> counters_ = std::make_shared<EncoderCounters>();
  std::string encoder_implementation_;
  // The pictures waiting in front of the encoder, and why its quality is limited.
  GstElement* frames_in_ = nullptr;
  GstElement* frame_queue_ = nullptr;
  std::optional<QualityLimitation> quality_;
  std::string track_sid_;
  Size size_;
  std::vector<TurnRelay> relays_;

  std::atomic<bool> closed_{false};
  std::mutex events_mutex_;
  std::condition_variable events_changed_;
  std::deque<RoomEvent> events_;
  bool events_ended_ = false;
};

std::expected<void, std::string> WebrtcRoom::join() {
  if (options_.e2ee_shared_key) {
    auto cryptor = FrameCryptor::from_shared_key(*options_.e2ee_shared_key);
    if (!cryptor) return std::unexpected(cryptor.error());
    cryptor_ = std::move(*cryptor);
  }
  auto address = signal_address(url_, token_, std::nullopt);
  if (!address) return std::unexpected(address.error());

  auto joined = std::make_shared<std::promise<std::expected<void, std::string>>>();
  auto result = joined->get_future();
  loop_.post([this, joined, address = *address] {
    joined_ = joined;
    open_signal(address, [this, shown = address.shown](std::optional<std::string> error) {
      if (error && joined_) {
        joined_->set_value(std::unexpected(fmt::format("could not reach the media server at {}: {}", shown, *error)));
        joined_.reset();
      }
    });
  });
  auto outcome = wait_for(result, engine_.timeout);
  if (!outcome) {
    loop_.call([this] {
      joined_.reset();
      signal_.reset();
    });
    return std::unexpected(std::string("timed out joining the room"));
  }
  if (!*outcome) {
    loop_.call([this] { signal_.reset(); });
    closed_ = true;
    end_events();
  }
  return *outcome;
}

void WebrtcRoom::open_signal(const SignalAddress& address, std::function<void(std::optional<std::string>)> opened) {
  signal_ = std::make_unique<SignalClient>(
      loop_, [this](livekit::SignalResponse response) { on_signal(std::move(response)); },
      [this](std::string why) { on_signal_closed(why); });
  signal_->open(address, std::move(opened));
}

void WebrtcRoom::on_signal(livekit::SignalResponse response) {
  using Case = livekit::SignalResponse::MessageCase;
  last_heard_ = std::chrono::steady_clock::now();
  switch (response.message_case()) {
    case Case::kJoin: {
      const auto& join = response.join();
      room_name_ = join.room().name();
      identity_ = join.participant().identity();
      participant_sid_ = join.participant().sid();
      for (const auto& server : join.ice_servers()) {
        join_ice_servers_.push_back({{server.urls().begin(), server.urls().end()}, server.username(), server.credential()});
      }
      if (join.ping_interval() > 0 && ping_timer_ == 0) {
        ping_timeout_ = std::chrono::seconds(std::max(join.ping_timeout(), join.ping_interval()));
        ping_timer_ = loop_.every(std::chrono::seconds(join.ping_interval()), [this] {
          send_ping();
          return true;
        });
      }
      if (joined_) {
        joined_->set_value({});
        joined_.reset();
      }
      break;
    }
    case Case::kTrackPublished: {
      auto found = pending_tracks_.find(response.track_published().cid());
      if (found != pending_tracks_.end()) {
        found->second->set_value(response.track_published().track());
        pending_tracks_.erase(found);
      }
      break;
    }
    case Case::kAnswer:
      apply_answer(response.answer());
      break;
    case Case::kTrickle:
      add_remote_candidate(response.trickle());
      break;
    case Case::kLeave: {
      const std::string reason = reason_name(response.leave().reason());
      if (joined_) {
        joined_->set_value(std::unexpected(fmt::format("the media server refused the join ({})", reason)));
        joined_.reset();
        return;
      }
      log_info(target, fmt::format("media server asked to leave ({})", reason));
      end_room(reason);
      break;
    }
    case Case::kOffer:
      answer_subscriber(response.offer());
      break;
    default:
      break;
  }
}

void WebrtcRoom::on_signal_closed(const std::string& why) {
  if (closing_) return;
  if (joined_) {
    joined_->set_value(std::unexpected(fmt::format("the media server closed the connection while joining ({})", why)));
    joined_.reset();
    return;
  }
  if (resuming_) return;
  log_warn(target, fmt::format("{}; resuming the session", why));
  resuming_ = true;
  push_event({RoomEvent::Kind::reconnecting, {}});
  resume(0);
}

void WebrtcRoom::resume(std::size_t attempt) {
  if (closing_) return;
  if (attempt >= engine_.resume_delays.size()) {
    log_warn(target, "could not resume the session");
    end_room(reason_name(livekit::SIGNAL_CLOSE));
    return;
  }
  loop_.after(engine_.resume_delays[attempt], [this, attempt] {
    if (closing_) return;
    auto address = signal_address(url_, token_, Resume{participant_sid_});
    if (!address) {
      end_room(reason_name(livekit::SIGNAL_CLOSE));
      return;
    }
    open_signal(*address, [this, attempt](std::optional<std::string> error) {
      if (error) {
        log_info(target, fmt::format("resume attempt {} failed: {}", attempt + 1, *error));
        resume(attempt + 1);
        return;
      }
      resuming_ = false;
      last_ping_.reset();
      log_info(target, "session resumed");
      push_event({RoomEvent::Kind::reconnected, {}});
    });
  });
}

// The room is gone on the server's side: report it, drop the media, end the event stream.
void WebrtcRoom::end_room(const std::string& reason) {
  closing_ = true;
  loop_.cancel(ping_timer_);
  ping_timer_ = 0;
  loop_.cancel(receiver_report_timer_);
  receiver_report_timer_ = 0;
  if (signal_) signal_->close();
  teardown_pipeline();
  push_event({RoomEvent::Kind::disconnected, reason});
  end_events();
}

// Pings keep the session alive; a ping left unanswered (nothing heard since) for the server's ping
// timeout counts as a dropped socket, as a half-open connection never reports its close.
void WebrtcRoom::send_ping() {
  const auto now_steady = std::chrono::steady_clock::now();
  const bool unanswered = last_ping_ && last_heard_ < *last_ping_;
  if (unanswered && now_steady - *last_ping_ >= ping_timeout_ && !resuming_ && signal_ && signal_->is_open()) {
    signal_->close();
    last_ping_.reset();
    on_signal_closed(fmt::format("no answer from the media server for {} s", ping_timeout_.count()));
    return;
  }
  if (!unanswered) last_ping_ = now_steady;
  livekit::SignalRequest request;
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  request.mutable_ping_req()->set_timestamp(now.count());
  if (signal_) signal_->send(request);
}

std::expected<Publication, std::string> WebrtcRoom::publish(const std::shared_ptr<LocalVideoTrack>& track,
                                                            const PublishOptions& options) {
  auto video = std::dynamic_pointer_cast<WebrtcVideoTrack>(track);
  if (!video) return std::unexpected(std::string("the track was not made by this room"));
  if (closed_) return std::unexpected(std::string("the room is closed"));
  if (options.codec != "H264") {
    log_info(target, fmt::format("{} encoding is not available; the track is published as H.264", options.codec));
  }
  if (options.low_layer) log_info(target, "the media engine publishes one layer; the low simulcast layer is not sent");
  const std::string cid = random_id("TR_local_");
  const Size size = video->size();

  livekit::SignalRequest request;
  auto* add = request.mutable_add_track();
  add->set_cid(cid);
  add->set_name(video->name());
  add->set_type(livekit::VIDEO);
  add->set_source(livekit::SCREEN_SHARE);
  add->set_width(size.width);
  add->set_height(size.height);
  add->set_encryption(cryptor_ ? livekit::Encryption::GCM : livekit::Encryption::NONE);
  auto* layer = add->add_layers();
  layer->set_quality(livekit::HIGH);
  layer->set_width(size.width);
  layer->set_height(size.height);
  layer->set_bitrate(static_cast<std::uint32_t>(std::min<std::uint64_t>(options.encoding.max_bitrate, UINT32_MAX)));

  auto accepted = std::make_shared<std::promise<livekit::TrackInfo>>();
  auto info_future = accepted->get_future();
  const bool sent = loop_.call([&] {
    pending_tracks_[cid] = accepted;
    return signal_ && signal_->send(request);
  });
  if (!sent) return std::unexpected(std::string("the signalling connection is not open"));
  auto info = wait_for(info_future, engine_.timeout);
  if (!info) {
    loop_.call([&] { pending_tracks_.erase(cid); });
    return std::unexpected(std::string("the media server did not accept the track in time"));
  }

  auto answered = std::make_shared<std::promise<std::string>>();
  auto answer_future = answered->get_future();
  auto built = loop_.call([&]() -> std::expected<void, std::string> {
    answered_ = answered;
    const auto& chosen = machine_screen_encoder();
    if (!chosen) return std::unexpected(std::string("the media engine has no H.264 encoder (openh264enc)"));
    ScreenEncoder used = *chosen;
    auto made = build_pipeline(*video, options, used);
    if (!made && used.hardware) {
      // A hardware encoder that opened but cannot take this stream: the software one can.
      log_warn(target, fmt::format("{} could not start ({}); encoding with OpenH264", used.implementation, made.error()));
      used = *choose_screen_encoder([](std::string_view factory) { return factory == "openh264enc"; });
      made = build_pipeline(*video, options, used);
    }
    if (!made) return made;
    log_info(target, fmt::format("the screen track is encoded with {}", used.implementation));
    std::lock_guard lock(media_mutex_);
    encoder_implementation_ = used.implementation;
    return made;
  });
  if (!built) return std::unexpected(built.error());
  {
    std::lock_guard lock(media_mutex_);
    track_ = video;
    track_sid_ = info->sid();
    size_ = size;
  }
  // One black picture settles the encoder's caps, which the offer is made from.
  auto blank = std::make_shared<I420Frame>();
  blank->width = size.width;
  blank->height = size.height;
  blank->data.assign(i420_size(size.width, size.height), 0);
  std::fill(blank->u(), blank->data.data() + blank->data.size(), 128);
  blank->timestamp_us = 0;
  video->push(blank);

  auto mime = wait_for(answer_future, engine_.timeout);
  if (!mime) {
    loop_.call([this] {
      answered_.reset();
      teardown_pipeline();
    });
    return std::unexpected(std::string("the media server did not answer the offer in time"));
  }
  return Publication{info->sid(), *mime};
}

std::expected<void, std::string> WebrtcRoom::build_pipeline(WebrtcVideoTrack& track, const PublishOptions& options,
                                                            const ScreenEncoder& chosen) {
  const Size size = track.size();
  const int fps = std::max(1, static_cast<int>(options.encoding.max_framerate));
  pipeline_ = gst_pipeline_new("screen-share");
  GstElement* source = make("appsrc", "frames");
  GstElement* queue = make("queue", nullptr);
  // Hardware encoders take their own picture formats; openh264 takes the frames as they are.
  GstElement* convert = chosen.hardware ? make("videoconvert", nullptr) : make("identity", nullptr);
  encoder_ = make_screen_encoder(chosen, options.encoding.max_bitrate, fps);
  if (encoder_ == nullptr) log_error(target, fmt::format("GStreamer element {} is missing", chosen.factory));
  GstElement* parse = make("h264parse", nullptr);
  GstElement* encoded = make("capsfilter", "encoded");
  GstElement* pay = make("rtph264pay", nullptr);
  // Packets wait here while the network cannot take them: their time here is the send delay.
  GstElement* send_queue = make("queue", "send-queue");
  webrtc_ = make("webrtcbin", "publisher");
  if (!source || !queue || !convert || !encoder_ || !parse || !encoded || !pay || !send_queue || !webrtc_) {
    teardown_pipeline();
    return std::unexpected(std::string("the media engine is missing GStreamer elements"));
  }
  GstCaps* raw = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "I420", "width", G_TYPE_INT,
                                     static_cast<int>(size.width), "height", G_TYPE_INT, static_cast<int>(size.height),
                                     "framerate", GST_TYPE_FRACTION, fps, 1, nullptr);
  g_object_set(source, "caps", raw, "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", FALSE, "block",
               FALSE, "max-buffers", static_cast<guint64>(4), "leaky-type", 2 /* downstream: drop the oldest */,
               nullptr);
  gst_caps_unref(raw);
  // A slow encoder loses the older pictures, never the newest.
  g_object_set(queue, "max-size-buffers", 2u, "max-size-bytes", 0u, "max-size-time", static_cast<guint64>(0), nullptr);
  gst_util_set_object_arg(G_OBJECT(queue), "leaky", "downstream");
  const auto bitrate = static_cast<guint>(std::min<std::uint64_t>(options.encoding.max_bitrate, G_MAXINT));
  GstCaps* au = gst_caps_from_string("video/x-h264,stream-format=avc,alignment=au");
  g_object_set(encoded, "caps", au, nullptr);
  gst_caps_unref(au);
  g_object_set(parse, "config-interval", -1, nullptr);  // parameter sets in band, before every key frame
  g_object_set(pay, "pt", 96u, "mtu", 1200u, nullptr);
  gst_util_set_object_arg(G_OBJECT(pay), "aggregate-mode", "zero-latency");
  gst_util_set_object_arg(G_OBJECT(webrtc_), "bundle-policy", "max-bundle");
  configure_ice(webrtc_);

  g_object_set(send_queue, "max-size-buffers", 2000u, "max-size-bytes", 0u, "max-size-time", static_cast<guint64>(0),
               nullptr);
  gst_bin_add_many(GST_BIN(pipeline_), source, queue, convert, encoder_, parse, encoded, pay, send_queue, webrtc_,
                   nullptr);
  if (!gst_element_link_many(source, queue, convert, encoder_, parse, encoded, pay, send_queue, nullptr) ||
      !gst_element_link(send_queue, webrtc_)) {
    teardown_pipeline();
    return std::unexpected(std::string("could not link the media pipeline"));
  }
  const auto probe = [this](GstElement* element, const char* pad_name, GstPadProbeType type, GstPadProbeCallback callback) {
    GstPad* pad = gst_element_get_static_pad(element, pad_name);
    gst_pad_add_probe(pad, type, callback, this, nullptr);
    gst_object_unref(pad);
  };
  const auto buffers = static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST);
  probe(encoder_, "sink", GST_PAD_PROBE_TYPE_BUFFER, &WebrtcRoom::on_encoder_input);
  probe(encoder_, "src", GST_PAD_PROBE_TYPE_BUFFER, &WebrtcRoom::on_encoder_output);
  probe(encoded, "src", GST_PAD_PROBE_TYPE_BUFFER, &WebrtcRoom::on_encoded);
  probe(pay, "sink", GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, &WebrtcRoom::on_key_unit_to_payloader);
  probe(send_queue, "sink", buffers, &WebrtcRoom::on_packets_queued);
  probe(send_queue, "src", buffers, &WebrtcRoom::on_packets_sent);
  probe(send_queue, "src", GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, &WebrtcRoom::on_payload_caps);

  g_signal_connect(webrtc_, "on-negotiation-needed", G_CALLBACK(&WebrtcRoom::on_negotiation_needed), this);
  g_signal_connect(webrtc_, "on-ice-candidate", G_CALLBACK(&WebrtcRoom::on_ice_candidate), this);
  g_signal_connect(webrtc_, "notify::ice-connection-state", G_CALLBACK(&WebrtcRoom::on_ice_state), this);
  g_signal_connect(webrtc_, "notify::connection-state", G_CALLBACK(&WebrtcRoom::on_connection_state), this);
  GstBus* bus = gst_element_get_bus(pipeline_);
  gst_bus_add_watch(bus, &WebrtcRoom::on_bus, this);
  gst_object_unref(bus);

  gst_element_set_state(pipeline_, GST_STATE_READY);
  GstStructure* lossy = gst_structure_new("options", "ordered", G_TYPE_BOOLEAN, FALSE, "max-retransmits", G_TYPE_INT,
                                          0, nullptr);
  GstWebRTCDataChannel* lossy_channel = nullptr;
  GstWebRTCDataChannel* reliable_channel = nullptr;
  g_signal_emit_by_name(webrtc_, "create-data-channel", "_lossy", lossy, &lossy_channel);
  g_signal_emit_by_name(webrtc_, "create-data-channel", "_reliable", nullptr, &reliable_channel);
  gst_structure_free(lossy);
  {
    std::lock_guard lock(media_mutex_);
    lossy_ = lossy_channel;
    reliable_ = reliable_channel;
  }
  track.attach(source, counters_);
  {
    std::lock_guard lock(media_mutex_);
    frames_in_ = GST_ELEMENT(gst_object_ref(source));
    frame_queue_ = GST_ELEMENT(gst_object_ref(queue));
    quality_.emplace(fps, engine_.quality_window);
  }
  counters_->set_target_bitrate(bitrate);
  if (gst_element_set_state(pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    teardown_pipeline();
    return std::unexpected(std::string("the media pipeline did not start"));
  }
  return {};
}

void WebrtcRoom::configure_ice(GstElement* webrtc) {
  const auto& servers = options_.ice_servers.empty() ? join_ice_servers_ : options_.ice_servers;
  const WebrtcIceConfig config = webrtc_ice_config(servers);
  {
    std::lock_guard lock(media_mutex_);
    relays_ = config.relays;
  }
  if (!config.stun.empty()) g_object_set(webrtc, "stun-server", config.stun.c_str(), nullptr);
  for (const std::string& turn : config.turn) {
    gboolean added = FALSE;
    g_signal_emit_by_name(webrtc, "add-turn-server", turn.c_str(), &added);
  }
  if (config.skipped > 0) log_warn(target, fmt::format("{} ICE server address(es) of unknown kind skipped", config.skipped));
  if (options_.relay_only) gst_util_set_object_arg(G_OBJECT(webrtc), "ice-transport-policy", "relay");
  if (!engine_.local_addresses.empty()) {
    GstWebRTCICE* ice = nullptr;
    g_object_get(webrtc, "ice-agent", &ice, nullptr);
    NiceAgent* agent = nullptr;
    if (ice != nullptr && g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent") != nullptr) {
      g_object_get(ice, "agent", &agent, nullptr);
    }
    if (agent != nullptr) {
      for (const std::string& text : engine_.local_addresses) {
        NiceAddress address;
        nice_address_init(&address);
        if (nice_address_set_from_string(&address, text.c_str())) nice_agent_add_local_address(agent, &address);
      }
      g_object_unref(agent);
    } else {
      log_warn(target, "the ICE agent does not take local addresses; gathering from every interface");
    }
    if (ice != nullptr) gst_object_unref(ice);
  }
}

void WebrtcRoom::on_negotiation_needed(GstElement*, gpointer data) {
  auto* self = static_cast<WebrtcRoom*>(data);
  self->loop_.post([self] {
    self->negotiation_needed_ = true;
    self->negotiate_if_ready();
  });
}

GstPadProbeReturn WebrtcRoom::on_payload_caps(GstPad*, GstPadProbeInfo* info, gpointer data) {
  if (GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) != GST_EVENT_CAPS) return GST_PAD_PROBE_OK;
  auto* self = static_cast<WebrtcRoom*>(data);
  self->loop_.post([self] {
    self->caps_ready_ = true;
    self->negotiate_if_ready();
  });
  return GST_PAD_PROBE_REMOVE;
}

void WebrtcRoom::negotiate_if_ready() {
  if (offered_ || !negotiation_needed_ || !caps_ready_ || webrtc_ == nullptr) return;
  offered_ = true;
  GstPromise* promise = gst_promise_new_with_change_func(&WebrtcRoom::on_offer_created, this, nullptr);
  g_signal_emit_by_name(webrtc_, "create-offer", nullptr, promise);
}

void WebrtcRoom::on_offer_created(GstPromise* promise, gpointer data) {
  auto* self = static_cast<WebrtcRoom*>(data);
  GstWebRTCSessionDescription* offer = nullptr;
  if (gst_promise_wait(promise) == GST_PROMISE_RESULT_REPLIED) {
    const GstStructure* reply = gst_promise_get_reply(promise);
    if (reply != nullptr) gst_structure_get(reply, "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &offer, nullptr);
  }
  gst_promise_unref(promise);
  self->loop_.post([self, offer] { self->on_offer(offer); });
}

void WebrtcRoom::on_offer(GstWebRTCSessionDescription* offer) {
  if (offer == nullptr) {
    log_error(target, "the media engine could not make an offer");
    if (answered_) answered_.reset();
    return;
  }
  if (webrtc_ == nullptr) {
    gst_webrtc_session_description_free(offer);
    return;
  }
  g_signal_emit_by_name(webrtc_, "set-local-description", offer, nullptr);
  mids_ = media_ids(offer->sdp);
  gchar* text = gst_sdp_message_as_text(offer->sdp);
  livekit::SignalRequest request;
  request.mutable_offer()->set_type("offer");
  request.mutable_offer()->set_sdp(text);
  g_free(text);
  gst_webrtc_session_description_free(offer);
  if (!signal_ || !signal_->send(request)) log_warn(target, "the offer could not be sent");
}

void WebrtcRoom::apply_answer(const livekit::SessionDescription& answer) {
  if (webrtc_ == nullptr) return;
  GstSDPMessage* sdp = nullptr;
  if (gst_sdp_message_new_from_text(answer.sdp().c_str(), &sdp) != GST_SDP_OK) {
    log_warn(target, "the media server's answer is not a session description");
    return;
  }
  const std::string mime = negotiated_mime(sdp);
  GstWebRTCSessionDescription* description = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, sdp);
  g_signal_emit_by_name(webrtc_, "set-remote-description", description, nullptr);
  gst_webrtc_session_description_free(description);
  if (answered_) {
    answered_->set_value(mime);
    answered_.reset();
  }
}

void WebrtcRoom::add_remote_candidate(const livekit::TrickleRequest& trickle) {
  const bool publisher = trickle.target() == livekit::PUBLISHER;
  GstElement* webrtc = publisher ? webrtc_ : subscriber_;
  const std::vector<std::string>& mids = publisher ? mids_ : subscriber_mids_;
  if (webrtc == nullptr) return;
  boost::system::error_code error;
  const boost::json::value init = boost::json::parse(trickle.candidateinit(), error);
  if (error || !init.is_object()) return;
  const auto& object = init.as_object();
  const auto* candidate = object.if_contains("candidate");
  if (candidate == nullptr || !candidate->is_string() || candidate->as_string().empty()) return;
  guint mline = 0;
  if (const auto* index = object.if_contains("sdpMLineIndex"); index != nullptr && index->is_int64()) {
    mline = static_cast<guint>(index->as_int64());
  } else if (const auto* mid = object.if_contains("sdpMid"); mid != nullptr && mid->is_string()) {
    auto found = std::find(mids.begin(), mids.end(), std::string(mid->as_string()));
    if (found != mids.end()) mline = static_cast<guint>(found - mids.begin());
  }
  g_signal_emit_by_name(webrtc, "add-ice-candidate", mline, candidate->as_string().c_str());
}

void WebrtcRoom::on_ice_candidate(GstElement*, guint mline, gchar* candidate, gpointer data) {
  auto* self = static_cast<WebrtcRoom*>(data);
  self->loop_.post([self, mline, text = std::string(candidate)] {
    self->send_candidate(livekit::PUBLISHER, mline, text);
  });
}

void WebrtcRoom::on_subscriber_candidate(GstElement*, guint mline, gchar* candidate, gpointer data) {
  auto* self = static_cast<WebrtcRoom*>(data);
  self->loop_.post([self, mline, text = std::string(candidate)] {
    self->send_candidate(livekit::SUBSCRIBER, mline, text);
  });
}

void WebrtcRoom::send_candidate(livekit::SignalTarget side, guint mline, const std::string& candidate) {
  const std::vector<std::string>& mids = side == livekit::PUBLISHER ? mids_ : subscriber_mids_;
  boost::json::object init{{"candidate", candidate}, {"sdpMLineIndex", mline}};
  if (mline < mids.size()) init["sdpMid"] = mids[mline];
  livekit::SignalRequest request;
  request.mutable_trickle()->set_candidateinit(boost::json::serialize(init));
  request.mutable_trickle()->set_target(side);
  if (signal_) signal_->send(request);
}

// The pictures sent before the connection was up are lost, key frame included; the receivers
// need a new one to start from (later viewers ask with their own key-frame requests). The other
// side's handshake can end a moment after ours, and what reaches it before is dropped too, so its
// first report on the stream, which shows that it reads what we send, brings another.
void WebrtcRoom::on_connection_state(GObject* webrtc, GParamSpec*, gpointer data) {
  GstWebRTCPeerConnectionState state;
  g_object_get(webrtc, "connection-state", &state, nullptr);
  if (state != GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED) return;
  auto* self = static_cast<WebrtcRoom*>(data);
  self->loop_.post([self] {
    self->request_key_frame("media connection up");
    self->key_frame_at_first_receiver_report();
  });
}

namespace {
constexpr auto receiver_report_poll = std::chrono::milliseconds(200);
constexpr int receiver_report_polls = 50;  // ten seconds; reports come every few seconds

bool has_receiver_report(const GstStructure* stats) {
  bool found = false;
  gst_structure_foreach(
      stats,
      [](GQuark, const GValue* value, gpointer out) -> gboolean {
        GstWebRTCStatsType type;
        if (GST_VALUE_HOLDS_STRUCTURE(value) &&
            gst_structure_get(gst_value_get_structure(value), "type", GST_TYPE_WEBRTC_STATS_TYPE, &type, nullptr) &&
            type == GST_WEBRTC_STATS_REMOTE_INBOUND_RTP) {
          *static_cast<bool*>(out) = true;
          return FALSE;
        }
        return TRUE;
      },
      &found);
  return found;
}
}  // namespace

void WebrtcRoom::key_frame_at_first_receiver_report() {
  if (receiver_report_timer_ != 0 || closing_) return;
  receiver_report_timer_ = loop_.every(receiver_report_poll, [this, polls = 0]() mutable {
    if (closing_) return false;
    auto stats = read_stats();
    const bool reported = stats && has_receiver_report(*stats);
    if (stats) gst_structure_free(*stats);
    if (!reported && ++polls < receiver_report_polls) return true;
    if (reported) request_key_frame("the receiver reads the stream");
    receiver_report_timer_ = 0;
    return false;
  });
}

void WebrtcRoom::request_key_frame(std::string_view why) {
  GstElement* encoder = nullptr;
  {
    std::lock_guard lock(media_mutex_);
    if (encoder_ != nullptr) encoder = GST_ELEMENT(gst_object_ref(encoder_));
  }
  if (encoder == nullptr) return;
  GstPad* pad = gst_element_get_static_pad(encoder, "src");
  // Without a separate copy of the parameter sets: h264parse puts them inside every key frame.
  gst_pad_send_event(pad, gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, FALSE, 0));
  gst_object_unref(pad);
  gst_object_unref(encoder);
  log_info(target, fmt::format("{}; asked the encoder for a key frame", why));
}

void WebrtcRoom::on_ice_state(GObject* webrtc, GParamSpec*, gpointer data) {
  GstWebRTCICEConnectionState state;
  g_object_get(webrtc, "ice-connection-state", &state, nullptr);
  if (state != GST_WEBRTC_ICE_CONNECTION_STATE_FAILED) return;
  auto* self = static_cast<WebrtcRoom*>(data);
  self->loop_.post([self] {
    if (self->closing_) return;
    log_warn(target, "the media connection failed");
    self->end_room(reason_name(livekit::MEDIA_FAILURE));
  });
}

GstPadProbeReturn WebrtcRoom::on_encoder_input(GstPad*, GstPadProbeInfo* info, gpointer data) {
  static_cast<WebrtcRoom*>(data)->counters_->note_encoder_input(GST_BUFFER_PTS(GST_PAD_PROBE_INFO_BUFFER(info)));
  return GST_PAD_PROBE_OK;
}

GstPadProbeReturn WebrtcRoom::on_encoder_output(GstPad*, GstPadProbeInfo* info, gpointer data) {
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  static_cast<WebrtcRoom*>(data)->counters_->note_encoded(GST_BUFFER_PTS(buffer), gst_buffer_get_size(buffer),
                                                          !GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT));
  return GST_PAD_PROBE_OK;
}

namespace {
guint packets_in(GstPadProbeInfo* info) {
  if ((GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER_LIST) != 0) {
    return gst_buffer_list_length(GST_PAD_PROBE_INFO_BUFFER_LIST(info));
  }
  return 1;
}
}  // namespace

// A receiver's key-frame request (PLI, FIR) reaches the encoder asking for all headers; the
// payloader would then send the parameter sets again as packets of their own in front of the key
// frame, in the clear and outside the sealed frame, which the receivers fold into it and then
// cannot open. h264parse already carries them inside every key frame, so the payloader is told
// only that a key frame comes.
GstPadProbeReturn WebrtcRoom::on_key_unit_to_payloader(GstPad*, GstPadProbeInfo* info, gpointer) {
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  if (!gst_video_event_is_force_key_unit(event)) return GST_PAD_PROBE_OK;
  GstClockTime timestamp, stream_time, running_time;
  gboolean all_headers = FALSE;
  guint count = 0;
  if (!gst_video_event_parse_downstream_force_key_unit(event, &timestamp, &stream_time, &running_time, &all_headers,
                                                       &count) ||
      !all_headers) {
    return GST_PAD_PROBE_OK;
  }
  GST_PAD_PROBE_INFO_DATA(info) =
      gst_video_event_new_downstream_force_key_unit(timestamp, stream_time, running_time, FALSE, count);
  gst_event_unref(event);
  return GST_PAD_PROBE_OK;
}

GstPadProbeReturn WebrtcRoom::on_packets_queued(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto* self = static_cast<WebrtcRoom*>(data);
  for (guint i = packets_in(info); i > 0; --i) self->counters_->note_packet_queued();
  return GST_PAD_PROBE_OK;
}

GstPadProbeReturn WebrtcRoom::on_packets_sent(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto* self = static_cast<WebrtcRoom*>(data);
  for (guint i = packets_in(info); i > 0; --i) self->counters_->note_packet_sent();
  return GST_PAD_PROBE_OK;
}

GstPadProbeReturn WebrtcRoom::on_encoded(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto* self = static_cast<WebrtcRoom*>(data);
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  if (!self->cryptor_) return GST_PAD_PROBE_OK;
  // Frames leave the parser length-prefixed; they are sealed in Annex B form, as receivers rebuild
  // them, and go on length-prefixed again. Nothing is ever sent in the clear by mistake.
  GstMapInfo map;
  if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return GST_PAD_PROBE_DROP;
  auto annex_b = h264::annex_b_from_avc(std::span<const std::uint8_t>(map.data, map.size));
  gst_buffer_unmap(buffer, &map);
  if (!annex_b) return GST_PAD_PROBE_DROP;
  auto sealed = h264::avc_from_annex_b(self->cryptor_->seal_h264(*annex_b));
  if (!sealed || sealed->empty()) return GST_PAD_PROBE_DROP;
  GstBuffer* out = gst_buffer_new_memdup(sealed->data(), sealed->size());
  gst_buffer_copy_into(out, buffer, static_cast<GstBufferCopyFlags>(GST_BUFFER_COPY_FLAGS | GST_BUFFER_COPY_TIMESTAMPS |
                                                                    GST_BUFFER_COPY_META), 0, -1);
  gst_buffer_unref(buffer);
  GST_PAD_PROBE_INFO_DATA(info) = out;
  return GST_PAD_PROBE_OK;
}

gboolean WebrtcRoom::on_bus(GstBus*, GstMessage* message, gpointer) {
  GError* error = nullptr;
  gchar* debug = nullptr;
  switch (GST_MESSAGE_TYPE(message)) {
    case GST_MESSAGE_ERROR:
      gst_message_parse_error(message, &error, &debug);
      log_error(media_engine_log_target, fmt::format("{}: {}", GST_OBJECT_NAME(GST_MESSAGE_SRC(message)), error->message));
      break;
    case GST_MESSAGE_WARNING:
      gst_message_parse_warning(message, &error, &debug);
      log_warn(media_engine_log_target, fmt::format("{}: {}", GST_OBJECT_NAME(GST_MESSAGE_SRC(message)), error->message));
      break;
    default:
      break;
  }
  if (error != nullptr) g_error_free(error);
  g_free(debug);
  return G_SOURCE_CONTINUE;
}

void WebrtcRoom::answer_subscriber(const livekit::SessionDescription& offer) {
  if (closing_) return;
  GstSDPMessage* sdp = nullptr;
  if (gst_sdp_message_new_from_text(offer.sdp().c_str(), &sdp) != GST_SDP_OK) {
    log_warn(target, "the media server's subscriber offer is not a session description");
    return;
  }
  if (subscriber_ == nullptr) {
    subscriber_pipeline_ = gst_pipeline_new("subscriber");
    subscriber_ = make("webrtcbin", "subscriber");
    if (subscriber_ == nullptr) {
      gst_sdp_message_free(sdp);
      teardown_subscriber();
      return;
    }
    gst_util_set_object_arg(G_OBJECT(subscriber_), "bundle-policy", "max-bundle");
    gst_bin_add(GST_BIN(subscriber_pipeline_), subscriber_);
    configure_ice(subscriber_);
    g_signal_connect(subscriber_, "on-ice-candidate", G_CALLBACK(&WebrtcRoom::on_subscriber_candidate), this);
    g_signal_connect(subscriber_, "pad-added", G_CALLBACK(&WebrtcRoom::on_subscriber_pad), this);
    gst_element_set_state(subscriber_pipeline_, GST_STATE_PLAYING);
  }
  subscriber_mids_ = media_ids(sdp);
  GstWebRTCSessionDescription* remote = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, sdp);
  GstPromise* applied = gst_promise_new();
  g_signal_emit_by_name(subscriber_, "set-remote-description", remote, applied);
  gst_promise_wait(applied);
  gst_promise_unref(applied);
  gst_webrtc_session_description_free(remote);
  GstPromise* created = gst_promise_new();
  g_signal_emit_by_name(subscriber_, "create-answer", nullptr, created);
  GstWebRTCSessionDescription* answer = nullptr;
  if (gst_promise_wait(created) == GST_PROMISE_RESULT_REPLIED && gst_promise_get_reply(created) != nullptr) {
    gst_structure_get(gst_promise_get_reply(created), "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &answer, nullptr);
  }
  gst_promise_unref(created);
  if (answer == nullptr) {
    log_warn(target, "the media engine could not answer the subscriber offer");
    return;
  }
  g_signal_emit_by_name(subscriber_, "set-local-description", answer, nullptr);
  gchar* text = gst_sdp_message_as_text(answer->sdp);
  livekit::SignalRequest request;
  request.mutable_answer()->set_type("answer");
  request.mutable_answer()->set_sdp(text);
  request.mutable_answer()->set_id(offer.id());
  g_free(text);
  gst_webrtc_session_description_free(answer);
  if (signal_) signal_->send(request);
}

// Whatever the subscriber connection carries is dropped.
void WebrtcRoom::on_subscriber_pad(GstElement*, GstPad* pad, gpointer data) {
  auto* self = static_cast<WebrtcRoom*>(data);
  if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC || self->subscriber_pipeline_ == nullptr) return;
  GstElement* sink = gst_element_factory_make("fakesink", nullptr);
  g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
  gst_bin_add(GST_BIN(self->subscriber_pipeline_), sink);
  gst_element_sync_state_with_parent(sink);
  GstPad* sink_pad = gst_element_get_static_pad(sink, "sink");
  gst_pad_link(pad, sink_pad);
  gst_object_unref(sink_pad);
}

void WebrtcRoom::teardown_subscriber() {
  GstElement* pipeline = subscriber_pipeline_;
  subscriber_pipeline_ = nullptr;
  subscriber_ = nullptr;
  if (pipeline == nullptr) return;
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pipeline);
}

void WebrtcRoom::teardown_pipeline() {
  teardown_subscriber();
  if (track_) track_->detach();
  GstElement* pipeline = nullptr;
  {
    std::lock_guard lock(media_mutex_);
    pipeline = pipeline_;
    pipeline_ = nullptr;
    if (lossy_ != nullptr) g_object_unref(lossy_);
    if (reliable_ != nullptr) g_object_unref(reliable_);
    lossy_ = reliable_ = nullptr;
    if (frames_in_ != nullptr) gst_object_unref(frames_in_);
    if (frame_queue_ != nullptr) gst_object_unref(frame_queue_);
    frames_in_ = frame_queue_ = nullptr;
    webrtc_ = nullptr;
    encoder_ = nullptr;
  }
  if (pipeline == nullptr) return;
  GstBus* bus = gst_element_get_bus(pipeline);
  gst_bus_remove_watch(bus);
  gst_object_unref(bus);
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pipeline);
}

bool WebrtcRoom::set_max_bitrate(std::uint64_t bits_per_second) {
  std::lock_guard lock(media_mutex_);
  if (encoder_ == nullptr) return false;
  set_encoder_bitrate(encoder_, bits_per_second);
  counters_->set_target_bitrate(std::min<std::uint64_t>(bits_per_second, G_MAXINT));
  return true;
}

std::expected<GstStructure*, std::string> WebrtcRoom::read_stats() {
  GstElement* webrtc = nullptr;
  {
    std::lock_guard lock(media_mutex_);
    if (webrtc_ != nullptr) webrtc = GST_ELEMENT(gst_object_ref(webrtc_));
  }
  if (webrtc == nullptr) return std::unexpected(std::string("no track is published"));
  GstPromise* promise = gst_promise_new();
  g_signal_emit_by_name(webrtc, "get-stats", nullptr, promise);
  GstStructure* stats = nullptr;
  if (gst_promise_wait(promise) == GST_PROMISE_RESULT_REPLIED && gst_promise_get_reply(promise) != nullptr) {
    stats = gst_structure_copy(gst_promise_get_reply(promise));
  }
  gst_promise_unref(promise);
  gst_object_unref(webrtc);
  if (stats == nullptr) return std::unexpected(std::string("the media engine gave no statistics"));
  return stats;
}

std::expected<StatsReport, std::string> WebrtcRoom::track_stats() {
  auto stats = read_stats();
  if (!stats) return std::unexpected(stats.error());
  const EncoderCounters::Snapshot counters = counters_->snapshot();
  StatsReport report;
  std::lock_guard lock(media_mutex_);
  report = outbound_report(*stats, counters, size_, encoder_implementation_);
  if (quality_ && !report.outbound_rtp.empty()) {
    const OutboundRtpStats& sent = report.outbound_rtp.front();
    // Offered pictures that neither reached the encoder nor still wait for it were dropped.
    const std::uint64_t waiting = current_level(frames_in_) + current_level(frame_queue_);
    const std::uint64_t accounted = counters.frames_into_encoder + waiting;
    quality_->sample({.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(),
                      .frames_offered = counters.frames_offered,
                      .frames_dropped = counters.frames_offered > accounted ? counters.frames_offered - accounted : 0,
                      .frames_encoded = counters.frames_encoded,
                      .encode_seconds = counters.total_encode_time,
                      .packets_sent = sent.packets_sent,
                      .send_delay_seconds = sent.total_packet_send_delay,
                      .fraction_lost = sent.fraction_lost,
                      .round_trip_seconds = sent.round_trip_time});
    for (OutboundRtpStats& out : report.outbound_rtp) {
      out.quality_limitation_reason = quality_->reason();
      out.quality_limitation_durations = quality_->durations();
    }
  }
  gst_structure_free(*stats);
  return report;
}

std::expected<StatsReport, std::string> WebrtcRoom::publisher_stats() {
  auto stats = read_stats();
  if (!stats) return std::unexpected(stats.error());
  std::vector<TurnRelay> relays;
  {
    std::lock_guard lock(media_mutex_);
    relays = relays_;
  }
  StatsReport report = transport_report(*stats, relays);
  gst_structure_free(*stats);
  return report;
}

std::expected<void, std::string> WebrtcRoom::publish_data(std::string_view payload, std::string_view topic,
                                                          bool reliable) {
  GstWebRTCDataChannel* channel = nullptr;
  {
    std::lock_guard lock(media_mutex_);
    channel = reliable ? reliable_ : lossy_;
    if (channel != nullptr) g_object_ref(channel);
  }
  if (channel == nullptr) return std::unexpected(std::string("no data channel: nothing is published"));
  GstWebRTCDataChannelState state;
  g_object_get(channel, "ready-state", &state, nullptr);
  if (state != GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) {
    g_object_unref(channel);
    return std::unexpected(std::string("the data channel is not open"));
  }
  livekit::DataPacket packet;
  packet.set_kind(reliable ? livekit::DataPacket::RELIABLE : livekit::DataPacket::LOSSY);
  packet.set_participant_identity(identity_);
  auto* user = packet.mutable_user();
  user->set_payload(std::string(payload));
  user->set_topic(std::string(topic));
  user->set_participant_identity(identity_);
  const std::string bytes = packet.SerializeAsString();
  GBytes* data = g_bytes_new(bytes.data(), bytes.size());
  g_signal_emit_by_name(channel, "send-data", data);
  g_bytes_unref(data);
  g_object_unref(channel);
  return {};
}

void WebrtcRoom::push_event(RoomEvent event) {
  {
    std::lock_guard lock(events_mutex_);
    if (events_ended_) return;
    events_.push_back(std::move(event));
  }
  events_changed_.notify_all();
}

void WebrtcRoom::end_events() {
  {
    std::lock_guard lock(events_mutex_);
    events_ended_ = true;
  }
  events_changed_.notify_all();
}

std::optional<RoomEvent> WebrtcRoom::next_event() {
  std::unique_lock lock(events_mutex_);
  events_changed_.wait(lock, [&] { return !events_.empty() || events_ended_; });
  if (events_.empty()) return std::nullopt;
  RoomEvent event = std::move(events_.front());
  events_.pop_front();
  return event;
}

void WebrtcRoom::close() {
  if (closed_.exchange(true)) return;
  const bool was_open = loop_.call([this] {
    if (closing_) return false;
    closing_ = true;
    loop_.cancel(ping_timer_);
    ping_timer_ = 0;
    loop_.cancel(receiver_report_timer_);
    receiver_report_timer_ = 0;
    if (signal_) {
      livekit::SignalRequest leave;
      leave.mutable_leave()->set_reason(livekit::CLIENT_INITIATED);
      leave.mutable_leave()->set_action(livekit::LeaveRequest::DISCONNECT);
      signal_->send(leave);
      signal_->close();
    }
    teardown_pipeline();
    return true;
  });
  if (was_open) push_event({RoomEvent::Kind::disconnected, reason_name(livekit::CLIENT_INITIATED)});
  end_events();
}

}  // namespace

WebrtcConnector::WebrtcConnector(EngineOptions engine) : engine_(std::move(engine)) {}

std::vector<std::string> WebrtcConnector::encoder_backends() {
  gst_init_once();
  std::vector<std::string> backends{"software"};
  const auto& chosen = machine_screen_encoder();
  if (chosen && chosen->hardware) backends.emplace_back("hardware");
  return backends;
}

std::expected<std::shared_ptr<MediaRoom>, std::string> WebrtcConnector::connect(std::string_view url,
                                                                                std::string_view token,
                                                                                const RoomOptions& options) {
  gst_init_once();  // at the first share, not at start-up
  auto room = std::make_shared<WebrtcRoom>(engine_, options, std::string(url), std::string(token));
  if (auto joined = room->join(); !joined) return std::unexpected(joined.error());
  return room;
}

}  // namespace tovik_app
