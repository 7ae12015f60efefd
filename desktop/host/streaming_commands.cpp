// Screen capture and streaming commands. Their rows and argument checks are in place; the
// operations answer streaming_unavailable until capture and the media-room layer are built.

#include "desktop/core/media_url.hpp"
#include "desktop/host/command_table.hpp"

namespace tovik_app {
namespace {

using Result = CommandResult;

Result unavailable(const Args&, Call&) { return std::unexpected(std::string(streaming_unavailable)); }

Result start_streaming(const Args& args, Call&) {
  if (auto checked = check_media_url(args.text("livekitUrl")); !checked) return std::unexpected(checked.error());
  return std::unexpected(std::string(streaming_unavailable));
}

}  // namespace

std::vector<Command> streaming_commands() {
  return {
      {"start_streaming",
       Mode::async,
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
      {"stop_streaming", Mode::async, {}, unavailable},
      {"get_streaming_stats", Mode::async, {}, unavailable},
      {"set_streaming_preview_enabled", Mode::async, {{"enabled", ArgType::boolean}}, unavailable},
      {"refresh_streaming_token", Mode::async, {{"newToken", ArgType::text}}, unavailable},
      {"hardware_encode_supported", Mode::sync, {}, unavailable},
      {"list_capture_sources", Mode::sync, {}, unavailable},
      {"load_source_thumbnails", Mode::sync, {{"sourceIds", ArgType::text_list}, {"onThumbnail", ArgType::channel}},
       unavailable},
      {"check_screen_recording_permission", Mode::sync, {}, unavailable},
      {"open_screen_recording_settings", Mode::sync, {}, unavailable},
  };
}

}  // namespace tovik_app
