/*
 * Turns environment variables into start-up settings, with a default for most of those left unset.
 * Every lookup goes through env_text, so text that is not valid UTF-8 counts as unset. Only a
 * missing JWT_SECRET makes read_config fail.
 */
#include "server/base/config.hpp"

#include <cstdlib>

#include "server/base/text.hpp"

namespace tovik {

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  // The null check must come first, as the UTF-8 check reads the text. A variable set to nothing
  // comes back as empty text, not as absent, so the callers' value_or defaults do not replace it.
  if (value == nullptr || !text::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

bool trust_proxy_enabled(const std::optional<std::string>& value) {
  return value && (*value == "true" || *value == "1");
}

std::expected<Config, std::string> read_config() {
  Config config;
  config.port = env_text("PORT").value_or("3001");
  config.database_url = env_text("DATABASE_URL").value_or("sqlite:tovik.db?mode=rwc");
  auto secret = env_text("JWT_SECRET");
  if (!secret) return std::unexpected(std::string(jwt_secret_missing));
  config.jwt_secret = std::move(*secret);
  config.uploads_dir = env_text("UPLOADS_DIR").value_or("./uploads");
  config.livekit_api_key = env_text("LIVEKIT_API_KEY");
  config.livekit_api_secret = env_text("LIVEKIT_API_SECRET");
  config.livekit_url = env_text("LIVEKIT_URL");
  config.trust_proxy = trust_proxy_enabled(env_text("TRUST_PROXY"));
  return config;
}

std::vector<std::string> allowed_origins() {
  std::vector<std::string> origins = {
      "http://localhost:5173",
      "tovik://localhost",
      "http://tovik.localhost",
      "https://tovik.app",
      "https://app.tovik.app",
  };
  if (auto extra = env_text("CORS_ORIGIN")) origins.push_back(std::move(*extra));
  return origins;
}

std::string listen_address(std::string_view port) {
  std::string address = env_text("HOST").value_or("127.0.0.1");
  address += ':';
  address += port;
  return address;
}

}  // namespace tovik
