/*
 * Runs one screen share at a time: start joins a room, publishes a track and launches the threads
 * that feed and watch it, and stop takes it all down again. The work of start happens outside the
 * state lock, and a generation number tells it at the end whether another start or stop came in
 * between; only an unchanged number lets it store the share. The threads of a share have one stop
 * flag in common, which has to be set before the capture thread is joined or the room is closed.
 */
#include "desktop/streaming/session.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <system_error>

#include <boost/json/object.hpp>
#include <fmt/core.h>

#include "desktop/capture/sources.hpp"
#include "desktop/core/log.hpp"
#include "desktop/streaming/bitrate.hpp"
#include "desktop/streaming/controller.hpp"

namespace tovik_app {
namespace {

constexpr std::string_view target = "tovik_app::streaming";
constexpr std::string_view superseded = "Streaming start was superseded by a concurrent start/stop";

std::string lower(std::string_view text) {
  std::string out(text);
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which a
  // plain char can hold.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// JSON has no NaN or infinity, so such a reading becomes null.
boost::json::value finite_or_null(double value) {
  return std::isfinite(value) ? boost::json::value(value) : boost::json::value(nullptr);
}

boost::json::object encoder_json(const OutboundRtpStats& e) {
  boost::json::object durations;
  for (const auto& [reason, seconds] : e.quality_limitation_durations) durations[reason] = finite_or_null(seconds);
  return boost::json::object{
      {"bytes_sent", e.bytes_sent},
      {"encoder_implementation", e.encoder_implementation},
      {"frame_height", e.frame_height},
      {"frame_width", e.frame_width},
      {"frames_encoded", e.frames_encoded},
      {"frames_per_second", finite_or_null(e.frames_per_second)},
      {"key_frames_encoded", e.key_frames_encoded},
      {"nack_count", e.nack_count},
      {"pli_count", e.pli_count},
      {"power_efficient_encoder", e.power_efficient_encoder},
      {"quality_limitation_durations", std::move(durations)},
      {"quality_limitation_reason", e.quality_limitation_reason},
      {"quality_limitation_resolution_changes", e.quality_limitation_resolution_changes},
      {"rid", e.rid},
      {"target_bitrate", finite_or_null(e.target_bitrate)},
      {"total_encode_time", finite_or_null(e.total_encode_time)},
      {"total_packet_send_delay", finite_or_null(e.total_packet_send_delay)},
  };
}

RoomOptions room_options(const StartRequest& request) {
  RoomOptions options;
  options.auto_subscribe = false;
  // An empty list is left alone, which makes the room use its own default servers.
  if (!request.ice_servers.empty()) {
    options.ice_servers = request.ice_servers;
    log_info(target, fmt::format("Streaming: using {} configured ICE server(s)", request.ice_servers.size()));
  }
  if (request.force_relay.value_or(false)) {
    options.relay_only = true;
    log_info(target, "Streaming: relay mode — forcing TURN (restrictive-network fallback)");
  }
  if (request.e2ee_key && !request.e2ee_key->empty()) {
    options.e2ee_shared_key = *request.e2ee_key;
    log_info(target, "Streaming: media frame encryption enabled");
  }
  return options;
}

// What a failed start does after the room was joined: close it, answer the error.
std::unexpected<std::string> fail_after_connect(const std::shared_ptr<MediaRoom>& room, std::string error) {
  close_room_detached(room);
  return std::unexpected(std::move(error));
}

}  // namespace

// Cuts user information, query and fragment from a URL before it is logged. For "u:p@host/rtc?k=v"
// the authority starts at 0 and ends at the slash, the last @ before that is at 3, so four
// characters go and "host/rtc?k=v" remains; the second cut leaves "host/rtc". An @ in the path
// lies behind the authority and is kept.
std::string loggable_url(std::string_view url) {
  std::string out(url);
  const auto scheme = out.find("://");
  const std::size_t authority = scheme == std::string::npos ? 0 : scheme + 3;
  const auto authority_end = out.find_first_of("/?#", authority);
  const auto at = out.rfind('@', authority_end == std::string::npos ? out.size() : authority_end);
  if (at != std::string::npos && at >= authority) out.erase(authority, at + 1 - authority);
  const auto query = out.find_first_of("?#");
  if (query != std::string::npos) out.erase(query);
  return out;
}

// Closes on a thread of its own so the caller need not wait. The thread's shared_ptr keeps the
// room alive until close returns; a null room is ignored.
void close_room_detached(std::shared_ptr<MediaRoom> room) {
  if (!room) return;
  std::thread([room = std::move(room)] { room->close(); }).detach();
}

// Sends cursor messages until recv comes back empty or the stop flag is found set after a message.
// If A is being published while B and C queue up, C goes out next and B is dropped.
void spawn_cursor_sender(Receiver<std::string> cursor, StopFlag stop, std::shared_ptr<MediaRoom> room) {
  std::thread([cursor = std::move(cursor), stop = std::move(stop), room = std::move(room)]() mutable {
    while (auto message = cursor.recv()) {
      if (stop->load()) return;
      // A slow data channel only makes the sender skip to the newest position.
      while (auto newer = cursor.try_recv()) message = std::move(newer);
      (void)room->publish_data(*message, "cursor", false);
    }
  }).detach();
}

// Forwards room events to the web client until the room disconnects or next_event gives nullopt.
// Its copy of the room pointer keeps the room alive while it waits.
void spawn_room_event_watcher(EventSink emit, StopFlag stop, std::shared_ptr<MediaRoom> room) {
  std::thread([emit = std::move(emit), stop = std::move(stop), room = std::move(room)] {
    while (auto event = room->next_event()) {
      switch (event->kind) {
        case RoomEvent::Kind::reconnecting:
          log_info(target, "Streaming: reconnecting...");
          emit("streaming-reconnecting", status_event("reconnecting"));
          break;
        case RoomEvent::Kind::reconnected:
          log_info(target, "Streaming: reconnected");
          emit("streaming-reconnected", status_event("reconnected"));
          break;
        case RoomEvent::Kind::disconnected:
          // The exchange reads and sets the flag in one step. Since stop() sets it before closing
          // the room, a disconnect that finds it set was asked for and is only logged; otherwise
          // the room went away by itself, the client is told, and the flag now stops the share's
          // other threads.
          if (stop->exchange(true)) {
            log_info(target, fmt::format("Streaming: room closed after stop: {}", event->reason));
          } else {
            log_warn(target, fmt::format("Streaming: room disconnected: {}", event->reason));
            emit("streaming-error", error_event("disconnected"));
          }
          return;
        case RoomEvent::Kind::other: break;
      }
    }
  }).detach();
}

StreamingSession::StreamingSession(std::shared_ptr<MediaConnector> connector, DisplayOpener open_display,
                                   EventSink emit, StreamingTimings timings)
    : connector_(std::move(connector)),
      open_display_(std::move(open_display)),
      emit_(std::move(emit)),
      timings_(timings) {}

// Stops without the "streaming-ended" event and joins the capture thread, so destruction waits for
// that thread to finish.
StreamingSession::~StreamingSession() { (void)stop(false); }

bool StreamingSession::hardware_encode_available() {
  const auto backends = connector_->encoder_backends();
  return std::find(backends.begin(), backends.end(), "hardware") != backends.end();
}

std::uint64_t StreamingSession::generation() {
  std::lock_guard lock(state_.mutex);
  return state_.generation;
}

// Replaces any running share. Once the room is joined, each error return has to go through
// fail_after_connect, or the room would stay open; nothing is stored in the session until every
// step has succeeded.
std::expected<void, std::string> StreamingSession::start(const StartRequest& request) {
  if (auto stopped = stop(false); !stopped) return stopped;
  std::uint64_t my_generation = 0;
  {
    std::lock_guard lock(state_.mutex);
    // Taken after stop(false), which raises the number too: from 4, stop makes it 5 and this start
    // takes 6. A stop or start that arrives while connect is waiting raises it further, and the
    // comparison near the end then fails.
    my_generation = ++state_.generation;
  }
  log_info(target, fmt::format("Streaming: connecting to {}", loggable_url(request.url)));
  const RoomOptions options = room_options(request);
  auto connected = connector_->connect(request.url, request.token, options);
  if (!connected) return std::unexpected(fmt::format("Failed to connect to LiveKit: {}", connected.error()));
  std::shared_ptr<MediaRoom> room = std::move(*connected);
  log_info(target, fmt::format("Streaming: connected to room {} as {}", room->name(), room->local_identity()));

  auto display = open_display_();
  if (!display) return fail_after_connect(room, fmt::format("Failed to list monitors: {}", display.error()));
  auto dimensions = resolve_source_dimensions(**display, request.source_id, request.max_width, request.max_height);
  if (!dimensions) return fail_after_connect(room, dimensions.error());
  const Size native = dimensions->native;
  const Size size = dimensions->target;

  const bool text_mode = request.share_mode == "text";
  auto track = room->create_video_track("screen_share", size, TrackHints{.text = text_mode});
  const bool av1 = request.codec == "av1" || request.codec == "AV1";
  const std::string codec = av1 ? "AV1" : "H264";

  const bool hardware = hardware_encode_available();
  // A requested bitrate replaces the computed one, even when it is higher.
  const std::uint64_t ceiling =
      request.max_bitrate.value_or(compute_max_bitrate(size.width, size.height, request.fps, hardware));
  // Never above the ceiling: if 4 Mbps was requested and the software figure is 6, the cap is 4.
  const std::uint64_t software_cap =
      std::min(ceiling, compute_max_bitrate(size.width, size.height, request.fps, false));
  // The second layer is on unless the request turns it off, but needs a hardware encoder. It keeps
  // the full picture size and saves on bitrate and frame rate alone.
  const bool low_layer = request.enable_simulcast.value_or(true) && hardware;
  // Both layers share the connection, so the relay cap further down is worked out from their sum
  // and not from the main ceiling.
  const std::uint64_t total = ceiling + (low_layer ? low_layer_bitrate : 0);
  log_info(target, fmt::format("Streaming: hardware encode available = {}, bitrate ceiling = {}Mbps, low layer = {}",
                               hardware, mbps(ceiling),
                               low_layer ? fmt::format("{}x{} @ 15fps 2.5Mbps", size.width, size.height) : "off"));

  PublishOptions publish_options;
  publish_options.codec = codec;
  publish_options.encoding = {ceiling, static_cast<double>(request.fps), size};
  publish_options.simulcast = low_layer;
  if (low_layer) publish_options.low_layer = VideoEncoding{low_layer_bitrate, low_layer_fps, size};
  publish_options.degradation = text_mode ? Degradation::maintain_resolution : Degradation::disabled;
  auto published = room->publish(track, publish_options);
  if (!published) return fail_after_connect(room, fmt::format("Failed to publish track: {}", published.error()));
  const Publication publication = *published;
  log_info(target, fmt::format("Streaming: track published ({}, mode={}, simulcast={}, {}Mbps @ {}fps, {}x{}, sid={}, "
                               "mime={})",
                               codec, text_mode ? "text" : "smooth", low_layer, mbps(ceiling), request.fps, size.width,
                               size.height, publication.sid, publication.mime_type));
  // Only AV1 can mismatch here. The comparison ignores case and accepts the codec name anywhere in
  // the MIME type, so "video/AV1" matches; an empty type means unknown and gives no warning. The
  // share goes on either way.
  if (!publication.mime_type.empty() && codec != "H264" &&
      lower(publication.mime_type).find(lower(codec)) == std::string::npos) {
    log_warn(target, fmt::format("Streaming: codec mismatch — requested {} but negotiated {}. Hardware encoder may "
                                 "not be available.",
                                 codec, publication.mime_type));
    emit_("streaming-warning",
          warning_event("codec_fallback",
                        fmt::format("Requested {} but server negotiated {}. Your GPU may not support {} encoding — "
                                    "falling back to H.264.",
                                    codec, publication.mime_type, codec)));
  }

  // The origin has to be read before the display is released on the next line. The capture thread
  // gets the opener in its context instead of this display.
  const Point origin = source_origin(**display, request.source_id);
  display->reset();
  auto [cursor_tx, cursor_rx] = make_channel<std::string>();
  log_info(target, fmt::format("Streaming: source origin = ({}, {}), native = {}x{}", origin.x, origin.y,
                               native.width, native.height));
  // Both flags are new for each start, so stopping an earlier share cannot touch this one.
  auto stop_flag = std::make_shared<std::atomic<bool>>(false);
  auto preview_flag = std::make_shared<std::atomic<bool>>(true);
  PreviewSender preview = spawn_preview_thread(emit_, stop_flag);

  CaptureContext context;
  context.source_id = request.source_id;
  context.video = track;
  context.native = native;
  context.target = size;
  context.fps = request.fps;
  context.origin = origin;
  context.stop = stop_flag;
  context.preview = preview_flag;
  context.preview_sender = std::move(preview);
  context.cursor = std::move(cursor_tx);
  context.allow_software_fallback = request.allow_software_fallback.value_or(true);
  context.emit = emit_;
  // Holds its own reference to the room, and the detached close keeps the capture thread from
  // waiting for the room to shut down.
  context.close_room = [room] { close_room_detached(room); };
  context.open_display = open_display_;
  context.stats_window = timings_.stats_window;
  std::thread capture;
  try {
    capture = std::thread(run_capture_thread, std::move(context));
  } catch (const std::system_error& error) {
    // The preview thread is already running and shares this flag, so it has to be told to stop
    // although no capture ever began.
    stop_flag->store(true);
    return fail_after_connect(room, fmt::format("failed to spawn thread: {}", error.what()));
  }
  spawn_cursor_sender(std::move(cursor_rx), stop_flag, room);
  spawn_room_event_watcher(emit_, stop_flag, room);

  {
    std::unique_lock lock(state_.mutex);
    // Checking the number and storing the share under one lock leaves no gap for a stop: it either
    // comes before and is noticed here, or comes after and finds the complete share to take down.
    if (state_.generation == my_generation) {
      std::thread previous = std::move(state_.capture_thread);
      state_.room = room;
      state_.publication = publication;
      state_.track = track;
      state_.stop_flag = stop_flag;
      state_.preview_enabled = preview_flag;
      state_.capture_thread = std::move(capture);
      lock.unlock();
      // Destroying a thread object that is still joinable would end the process, so a leftover one
      // is detached, after the lock is released.
      if (previous.joinable()) previous.detach();
      // A stop that slips in after the unlock has set the same flag that the controller is given
      // here.
      spawn_adaptive_bitrate_controller(room, emit_, stop_flag,
                                        {.ceiling = ceiling, .software_cap = software_cap, .relay_cap = relay_cap(total)},
                                        timings_.controller_period);
      return {};
    }
  }
  log_warn(target, "Streaming: start superseded by a concurrent start/stop; tearing down");
  // This share was never stored, so no stop() can reach it and start takes it down itself. The
  // flag comes first, as the join waits for a capture thread that watches it.
  stop_flag->store(true);
  preview_flag->store(false);
  if (capture.joinable()) capture.join();
  close_room_detached(room);
  return std::unexpected(std::string(superseded));
}

// Moves the share out of the state under the lock and takes it down outside it, so other calls are
// not blocked while the capture thread finishes. With no share running it succeeds without an
// event; two calls at once cannot both get the room.
std::expected<void, std::string> StreamingSession::stop(bool emit_ended) {
  std::shared_ptr<MediaRoom> room;
  std::shared_ptr<LocalVideoTrack> track;
  std::optional<Publication> publication;
  StopFlag stop_flag, preview_flag;
  std::thread capture;
  {
    std::lock_guard lock(state_.mutex);
    room = std::move(state_.room);
    track = std::move(state_.track);
    publication = std::move(state_.publication);
    // Fresh flags take the place of the old ones, so set_preview_enabled still has a flag to write
    // to when nothing is shared.
    stop_flag = std::exchange(state_.stop_flag, std::make_shared<std::atomic<bool>>(false));
    preview_flag = std::exchange(state_.preview_enabled, std::make_shared<std::atomic<bool>>(false));
    capture = std::move(state_.capture_thread);
    state_.room.reset();
    // Needed after the move above: a moved-from optional still counts as holding a value.
    state_.publication.reset();
    // Raised even when no share is stored, which is how a start that is still connecting learns
    // that it was cancelled.
    ++state_.generation;
  }
  if (!room) return {};
  // Set before the room is closed, so the event watcher takes the disconnect that follows for an
  // intended one and reports no error.
  stop_flag->store(true);
  preview_flag->store(false);
  if (capture.joinable()) capture.join();
  close_room_detached(room);
  if (emit_ended) emit_("streaming-ended", status_event("ended"));
  log_info(target, fmt::format("Streaming: stopped (emit_ended={})", emit_ended));
  return {};
}

void StreamingSession::set_preview_enabled(bool enabled) {
  std::lock_guard lock(state_.mutex);
  state_.preview_enabled->store(enabled);
}

// Copies the room pointer and publication under the lock and reads the statistics after releasing
// it, so a slow read does not hold up start or stop. The room may be stopped meanwhile, but the
// copy keeps it alive.
boost::json::value StreamingSession::stats() {
  std::optional<Publication> publication;
  std::shared_ptr<MediaRoom> room;
  {
    std::lock_guard lock(state_.mutex);
    publication = state_.publication;
    room = state_.room;
  }
  if (!publication || !room) return boost::json::object{{"active", false}};
  boost::json::object answer{{"active", true}};
  auto report = room->track_stats();
  std::optional<boost::json::object> encoder;
  std::optional<std::string> error;
  if (!report) {
    // A failed read still answers active, with the error text beside the MIME type and sid. A
    // report without a main entry gives neither "encoder" nor "stats_error".
    error = report.error();
  } else if (const OutboundRtpStats* entry = main_outbound(*report)) {
    encoder = encoder_json(*entry);
  }
  if (encoder) answer["encoder"] = std::move(*encoder);
  answer["mime_type"] = publication->mime_type;
  answer["sid"] = publication->sid;
  if (error) answer["stats_error"] = *error;
  return answer;
}

}  // namespace tovik_app
