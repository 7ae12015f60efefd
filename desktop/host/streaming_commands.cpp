// Screen capture and streaming commands: the capturable sources with their thumbnails, the
// screen-recording probe, and the screen share (start, stop, preview switch, statistics).

#include <unistd.h>

#include <thread>

#include <boost/json/array.hpp>
#include <boost/json/serialize.hpp>

#include "desktop/capture/sources.hpp"
#include "desktop/core/log.hpp"
#include "desktop/core/media_url.hpp"
#include "desktop/core/test_hooks.hpp"
#include "desktop/host/command_table.hpp"
#include "desktop/host/main_thread.hpp"
#include "desktop/host/windows.hpp"
#include "desktop/room/connector.hpp"
#include "desktop/streaming/fake_room.hpp"
#include "shared/model/ice.hpp"

namespace tovik_app {
namespace {

using Result = CommandResult;

// Anything that is not a JSON string, null included, becomes nullopt, while an empty string stays
// a value that was given. The session can therefore tell "left out" from "empty".
std::optional<std::string> optional_string(const boost::json::value& value) {
  if (value.is_string()) return std::string(value.get_string());
  return std::nullopt;
}

// The "iceServers" argument, read as the wire model reads the ICE servers the chat server hands
// out: objects (or arrays [urls, username, credential]) whose "urls" is one text or a list of texts.
std::expected<std::vector<IceServer>, std::string> read_ice_servers(const boost::json::value& servers) {
  // The value goes back to text because the model's reader parses text; in this way the argument
  // follows the same rules as a server list that came over the wire.
  auto read = tovik::json::from_json<std::vector<tovik::model::IceServerConfig>>(boost::json::serialize(servers));
  if (!read) {
    return std::unexpected("start_streaming: argument \"iceServers\" must be a list of ICE servers: " +
                           read.error().message);
  }
  std::vector<IceServer> list;
  for (auto& server : *read) {
    // A server without a username or credential gets empty strings. The texts are moved out of the
    // parsed list, which is not used again after this loop.
    list.push_back({std::move(server.urls), std::move(server.username).value_or(""),
                    std::move(server.credential).value_or("")});
  }
  return list;
}

// Collects the arguments under the names the command table declares. The casts to 32 bits lean on
// that table, where fps, maxWidth and maxHeight are u32. Of all the arguments, only a malformed
// server list makes this function itself return an error.
std::expected<StartRequest, std::string> read_start_request(const Args& args) {
  StartRequest request;
  request.source_id = std::string(args.text("sourceId"));
  // This is the address as the page sent it; start_streaming replaces it with the checked one
  // before the session sees the request.
  request.url = std::string(args.text("livekitUrl"));
  request.token = std::string(args.text("livekitToken"));
  request.fps = static_cast<std::uint32_t>(args.number("fps"));
  request.max_width = static_cast<std::uint32_t>(args.number("maxWidth"));
  request.max_height = static_cast<std::uint32_t>(args.number("maxHeight"));
  request.codec = optional_string(args.json("codec"));
  request.max_bitrate = args.optional_number("maxBitrate");
  request.enable_simulcast = args.optional_boolean("enableSimulcast");
  request.allow_software_fallback = args.optional_boolean("allowSoftwareFallback");
  (void)args.optional_boolean("shareAudio");  // read and ignored: only video is published
  request.share_mode = optional_string(args.json("shareMode"));
  request.e2ee_key = optional_string(args.json("e2eeKey"));
  // Only an array is read. With the argument left out, the request keeps the list it was built
  // with, and that is not an error.
  if (const auto& servers = args.json("iceServers"); servers.is_array()) {
    auto read = read_ice_servers(servers);
    if (!read) return std::unexpected(read.error());
    request.ice_servers = std::move(*read);
  }
  request.force_relay = args.optional_boolean("forceRelay");
  return request;
}

// Turns a session outcome into a command result: success answers JSON null, and a failure passes
// its text on unchanged.
Result done(const std::expected<void, std::string>& outcome) {
  if (!outcome) return std::unexpected(outcome.error());
  return nullptr;
}

// The address is checked before the other arguments are read, so a bad one fails without touching
// the session, and what media_socket_url returned is what gets connected to.
Result start_streaming(const Args& args, Call& call) {
  auto url = media_socket_url(args.text("livekitUrl"));
  if (!url) return std::unexpected(url.error());
  auto request = read_start_request(args);
  if (!request) return std::unexpected(request.error());
  request->url = std::move(*url);
  return done(call.host.streaming->start(*request));
}

Result stop_streaming(const Args&, Call& call) { return done(call.host.streaming->stop(true)); }

Result get_streaming_stats(const Args&, Call& call) { return call.host.streaming->stats(); }

Result set_streaming_preview_enabled(const Args& args, Call& call) {
  call.host.streaming->set_preview_enabled(args.boolean("enabled"));
  return nullptr;
}

// Fails on purpose for every call: neither the new token nor the session is touched, so a running
// share goes on, and the error text tells the page to stop and start again.
Result refresh_streaming_token(const Args&, Call&) {
  log_warn("tovik_app::streaming", "Streaming: token refresh requested, but a running connection cannot take a new token");
  return std::unexpected(std::string(
      "unsupported: the media connection cannot replace its token; stop the share and start it with the new token"));
}

Result hardware_encode_supported(const Args&, Call& call) { return call.host.streaming->hardware_encode_available(); }

Result list_capture_sources(const Args&, Call&) {
  boost::json::array list;
  auto display = X11Display::open();
  // Without a display the page gets an empty list, not an error.
  if (!display) return list;
  for (const auto& source : list_sources(**display, static_cast<std::uint32_t>(::getpid()))) {
    list.push_back(to_json(source));
  }
  return list;
}

// Answers at once; the thumbnails follow one by one as events named by the channel, to the
// window that asked, until that window is gone.
Result load_source_thumbnails(const Args& args, Call& call) {
  // The thread outlives this call, so it owns copies of the ids, the channel name and the caller
  // and keeps no reference to args or call. It is detached and nothing joins it, which means the
  // Windows object behind the copied pointer has to outlive it.
  std::thread([ids = args.texts("sourceIds"), channel = std::string(args.text("onThumbnail")),
               windows = call.host.windows, caller = call.caller] {
    // The thread opens a display connection of its own; if that fails it ends without sending an
    // event, since the command has already answered.
    auto display = X11Display::open();
    if (!display) return;
    load_thumbnails(**display, ids, [&](SourceThumbnail thumbnail) {
      // Returning false ends the loading, so no further pictures are made for a window that is
      // gone. Both exists and emit run on the main thread and can be called from here.
      if (!windows->exists(caller)) return false;
      windows->emit(caller, channel, to_json(thumbnail));
      return true;
    });
  }).detach();
  return nullptr;
}

// Answers false both when no display can be opened and when the probe itself says no.
Result check_screen_recording_permission(const Args&, Call&) {
  auto display = X11Display::open();
  return display && screen_capture_permitted(**display);
}

// X11 grants screen pictures to every client of the display: there is no settings page to open.
Result open_screen_recording_settings(const Args&, Call&) { return nullptr; }

}  // namespace

std::unique_ptr<StreamingSession> make_streaming_session(Host& host) {
  std::shared_ptr<MediaConnector> connector;
  // Only the exact value "fake" picks the scripted room; an unset variable or any other text leads
  // to the real connector.
  if (test_hooks::value("TOVIK_TEST_MEDIA_ROOM") == "fake") {
    connector = std::make_shared<FakeConnector>();
  } else {
    connector = make_media_connector();
  }
  // The pointer is copied now, not looked up for each event, so host.windows must be set before
  // this function is called and must stay valid as long as the session can send events.
  Windows* windows = host.windows;
  EventSink emit = [windows](std::string_view name, const boost::json::value& payload) {
    // Posted, not waited for, so the session's thread goes on at once. The name is only a view and
    // may be gone by the time the main thread runs this, hence the std::string copy; the payload
    // is captured by value for the same reason.
    post_to_main([windows, name = std::string(name), payload] { windows->emit_all(name, payload); });
  };
  return std::make_unique<StreamingSession>(std::move(connector), [] { return X11Display::open(); }, std::move(emit));
}

// Each row gives the command's name, the mode it runs in, its arguments and its handler. A
// trailing false marks an argument the page may leave out. The names must match the texts the
// handlers pass to args, so rename them in both places.
std::vector<Command> streaming_commands() {
  return {
      // A start connects and publishes, a stop waits for the capture thread: threads of their own.
      {"start_streaming",
       Mode::own_thread,
       {
           {"sourceId", ArgType::text},
           {"livekitUrl", ArgType::text},
           {"livekitToken", ArgType::text},
           {"fps", ArgType::u32},
           {"maxWidth", ArgType::u32},
           {"maxHeight", ArgType::u32},
           {"codec", ArgType::text, false},
           {"maxBitrate", ArgType::u64, false},
           {"enableSimulcast", ArgType::boolean, false},
           {"allowSoftwareFallback", ArgType::boolean, false},
           {"shareAudio", ArgType::boolean, false},
           {"shareMode", ArgType::text, false},
           {"e2eeKey", ArgType::text, false},
           {"iceServers", ArgType::object_list, false},
           {"forceRelay", ArgType::boolean, false},
       },
       start_streaming},
      {"stop_streaming", Mode::own_thread, {}, stop_streaming},
      {"get_streaming_stats", Mode::async, {}, get_streaming_stats},
      {"set_streaming_preview_enabled", Mode::async, {{"enabled", ArgType::boolean}}, set_streaming_preview_enabled},
      {"refresh_streaming_token", Mode::async, {{"newToken", ArgType::text}}, refresh_streaming_token},
      {"hardware_encode_supported", Mode::sync, {}, hardware_encode_supported},
      {"list_capture_sources", Mode::sync, {}, list_capture_sources},
      {"load_source_thumbnails", Mode::sync, {{"sourceIds", ArgType::text_list}, {"onThumbnail", ArgType::channel}},
       load_source_thumbnails},
      {"check_screen_recording_permission", Mode::sync, {}, check_screen_recording_permission},
      {"open_screen_recording_settings", Mode::sync, {}, open_screen_recording_settings},
  };
}

}  // namespace tovik_app
