#pragma once

// The ICE servers (STUN and TURN relays) handed out with every media token: read once at start from
// TOVIK_ICE_SERVERS_JSON, a JSON array of {"urls": text or list, "username"?, "credential"?}.
//
//   auto servers = voice::load_livekit_ice_servers_from_env();
//   if (!servers) fail("Invalid TOVIK_ICE_SERVERS_JSON: " + servers.error());
//   // *servers: nothing when none are configured (unset, blank or an empty array)
//
// Every url is trimmed and must begin with stun:, stuns:, turn: or turns: (any letter case, kept as
// written); a blank username or credential is dropped.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/model/ice.hpp"

namespace tovik::voice {

// The ICE server list, nothing when none is configured, or an error text.
using IceServersResult = std::expected<std::optional<std::vector<model::IceServerConfig>>, std::string>;

// Reads and checks TOVIK_ICE_SERVERS_JSON. Unset, blank or an empty array: none.
IceServersResult load_livekit_ice_servers_from_env();
IceServersResult parse_livekit_ice_servers_json(std::string_view text);
// Checks and trims each entry in order; the first bad entry's error is the result.
std::expected<std::vector<model::IceServerConfig>, std::string> normalize_ice_servers(
    std::vector<model::IceServerConfig> servers);
std::expected<model::IceServerConfig, std::string> normalize_ice_server(std::size_t index,
                                                                        model::IceServerConfig server);

}  // namespace tovik::voice
