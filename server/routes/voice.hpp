#pragma once

#include <span>

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/base/app_state.hpp"
#include "server/http/message.hpp"
#include "server/http/route.hpp"
#include "shared/model/ice.hpp"

namespace tovik::routes::voice {

// POST /voice/token
http::Response get_voice_token(const AppState& state, const http::Caller& caller, http::Request& request);
// POST /voice/screen-share-token
http::Response get_screen_share_token(const AppState& state, const http::Caller& caller, http::Request& request);
// POST /voice/preview-token
http::Response get_preview_token(const AppState& state, const http::Caller& caller, http::Request& request);
// GET /servers/{server_id}/voice-states
http::Response get_voice_states(const AppState& state, const http::Caller& caller, http::Request& request);
// POST /servers/{server_id}/voice/move
http::Response move_voice_member(const AppState& state, const http::Caller& caller, http::Request& request);

// The ICE server list handed out with media tokens: nothing when none is configured, or an error text.
using IceServersResult = std::expected<std::optional<std::vector<model::IceServerConfig>>, std::string>;

// Reads and checks TOVIK_ICE_SERVERS_JSON (a JSON array of entries). Unset, blank or an empty array: none.
IceServersResult load_livekit_ice_servers_from_env();
IceServersResult parse_livekit_ice_servers_json(std::string_view text);
// Checks and trims each entry in order; the first bad entry's error is the result.
std::expected<std::vector<model::IceServerConfig>, std::string> normalize_ice_servers(
    std::vector<model::IceServerConfig> servers);
std::expected<model::IceServerConfig, std::string> normalize_ice_server(std::size_t index,
                                                                        model::IceServerConfig server);

// The rows of this route group.
std::span<const http::Route> routes();

}  // namespace tovik::routes::voice
