/*
 * Turns the text of an environment variable into checked ICE servers in stages: reading, JSON
 * decoding, then trimming and checking entry by entry. An error text travels up through the
 * stages, so one bad entry rejects the whole list. Having no servers is a success that holds
 * nothing, distinct from an error.
 */
#include "server/voice/ice_servers.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <utility>

#include "server/base/text.hpp"
#include "shared/json/reader.hpp"

namespace tovik::voice {

namespace {

// Made from a literal, so data() is null-terminated, as std::getenv needs.
constexpr std::string_view ice_servers_variable = "TOVIK_ICE_SERVERS_JSON";
constexpr std::string_view ice_schemes[] = {"stun:", "stuns:", "turn:", "turns:"};

// Lowers a copy, so "TURN:host" passes and the url itself stays as written. The unsigned char
// parameter matters: std::tolower is undefined for negative values other than EOF.
bool has_ice_scheme(std::string_view url) {
  std::string lowered(url);
  std::ranges::transform(lowered, lowered.begin(), [](unsigned char c) { return std::tolower(c); });
  return std::ranges::any_of(ice_schemes, [&](std::string_view scheme) { return lowered.starts_with(scheme); });
}

// Trimmed, or absent when nothing is left.
std::optional<std::string> trimmed_or_absent(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  const auto trimmed = text::trim_white_space(*value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

IceServersResult load_livekit_ice_servers_from_env() {
  const char* value = std::getenv(ice_servers_variable.data());
  if (value == nullptr) return std::nullopt;
  const std::string_view text(value);
  if (!text::is_valid_utf8(text)) return std::unexpected(std::string(ice_servers_variable) + " must be valid UTF-8");
  return parse_livekit_ice_servers_json(text);
}

IceServersResult parse_livekit_ice_servers_json(std::string_view text) {
  if (text::trim_white_space(text).empty()) return std::nullopt;
  auto servers = json::from_json<std::vector<model::IceServerConfig>>(text);
  if (!servers) {
    return std::unexpected(std::string(ice_servers_variable) +
                           " is not valid ICE server JSON: " + servers.error().message);
  }
  auto normalized = normalize_ice_servers(std::move(*servers));
  if (!normalized) return std::unexpected(std::move(normalized.error()));
  // An empty array ends up the same as blank text, so callers have one case for "none configured".
  if (normalized->empty()) return std::nullopt;
  return std::move(*normalized);
}

std::expected<std::vector<model::IceServerConfig>, std::string> normalize_ice_servers(
    std::vector<model::IceServerConfig> servers) {
  std::vector<model::IceServerConfig> normalized;
  normalized.reserve(servers.size());
  for (std::size_t index = 0; index < servers.size(); ++index) {
    auto server = normalize_ice_server(index, std::move(servers[index]));
    if (!server) return std::unexpected(std::move(server.error()));
    normalized.push_back(std::move(*server));
  }
  return normalized;
}

// Blank urls are dropped before the count: [" ", " stun:a "] becomes ["stun:a"], while [" "] alone
// is an error. `index` is the server's zero-based position in the list, and the scheme error names
// it too, not the url's position.
std::expected<model::IceServerConfig, std::string> normalize_ice_server(std::size_t index,
                                                                        model::IceServerConfig server) {
  model::IceServerConfig normalized;
  for (const auto& url : server.urls) {
    const auto trimmed = text::trim_white_space(url);
    if (!trimmed.empty()) normalized.urls.emplace_back(trimmed);
  }
  normalized.username = trimmed_or_absent(server.username);
  normalized.credential = trimmed_or_absent(server.credential);
  if (normalized.urls.empty()) {
    return std::unexpected("ICE server at index " + std::to_string(index) + " must include at least one url");
  }
  for (const auto& url : normalized.urls) {
    if (!has_ice_scheme(url)) {
      return std::unexpected("ICE server url at index " + std::to_string(index) +
                             " must start with stun:, stuns:, turn:, or turns:");
    }
  }
  return normalized;
}

}  // namespace tovik::voice
