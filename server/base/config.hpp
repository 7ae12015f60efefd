#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovik {

inline constexpr std::string_view jwt_secret_missing =
    "JWT_SECRET environment variable must be set. Generate one with: openssl rand -base64 32";

// The value of an environment variable; absent when unset or not valid UTF-8.
std::optional<std::string> env_text(const char* name);

// The settings start-up reads from the environment before it touches anything.
struct Config {
  std::string port;
  std::string database_url;
  std::string jwt_secret;
  std::string uploads_dir;
  std::optional<std::string> livekit_api_key;
  std::optional<std::string> livekit_api_secret;
  std::optional<std::string> livekit_url;
  bool trust_proxy = false;
};

// Reads the settings in their fixed order; the fatal message when JWT_SECRET is missing.
std::expected<Config, std::string> read_config();

// Proxy trust is on only for exactly "true" or "1".
bool trust_proxy_enabled(const std::optional<std::string>& value);

// The built-in allowed origins in their order, then CORS_ORIGIN as one more entry when set.
std::vector<std::string> allowed_origins();

// "HOST:PORT" with HOST defaulting to 127.0.0.1.
std::string listen_address(std::string_view port);

}  // namespace tovik
