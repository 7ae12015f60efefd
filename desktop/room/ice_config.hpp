#pragma once

// ICE servers as webrtcbin takes them: one STUN address and any number of TURN addresses with
// the credentials inside ("turn://user:password@host:port?transport=tcp").
//
//   auto config = webrtc_ice_config(servers);
//   g_object_set(webrtc, "stun-server", config.stun.c_str(), nullptr);   // when not empty
//   for (auto& turn : config.turn) g_signal_emit_by_name(webrtc, "add-turn-server", turn.c_str(), &ok);
//
// The addresses carry credentials: they go to webrtcbin and nowhere else (no log line).

#include <string>
#include <vector>

#include "desktop/room/webrtc_stats.hpp"
#include "desktop/streaming/media_room.hpp"

namespace tovik_app {

struct WebrtcIceConfig {
  std::string stun;               // empty: none
  std::vector<std::string> turn;  // with credentials
  std::size_t skipped = 0;        // URLs of no known scheme
  std::vector<TurnRelay> relays;  // host and protocol of each TURN address
};

WebrtcIceConfig webrtc_ice_config(const std::vector<IceServer>& servers);

}  // namespace tovik_app
