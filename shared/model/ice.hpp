#pragma once

#include <optional>
#include <string>
#include <vector>

#include "shared/json/reader.hpp"
#include "shared/json/writer.hpp"

namespace tovik::model {

// One STUN or TURN server handed to clients. Written with "username" and "credential" left out when
// absent; read from an object, or from an array [urls, username, credential], where "urls" is one
// string or an array of strings.
struct IceServerConfig {
  std::vector<std::string> urls;
  std::optional<std::string> username;
  std::optional<std::string> credential;

  friend bool operator==(const IceServerConfig&, const IceServerConfig&) = default;
};

}  // namespace tovik::model

namespace tovik::json {
void write(Writer& w, const model::IceServerConfig& value);
template <>
std::expected<model::IceServerConfig, ReadError> from_json<model::IceServerConfig>(std::string_view text);
template <>
std::expected<std::vector<model::IceServerConfig>, ReadError> from_json<std::vector<model::IceServerConfig>>(
    std::string_view text);
}  // namespace tovik::json
