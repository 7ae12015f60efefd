#pragma once

// The application data folder "com.tovik.app" in the user data folder, and the environment the
// embedded chat server is started with.
//
//   auto root = user_data_dir(process_env);                      // nullopt: fatal
//   auto folder = prepare_data_folder(*root);                    // creates it, mode 0700
//   auto plan = plan_server_environment(process_env, *folder);
//   for (auto& [name, value] : plan.defaults) setenv(...);
//   if (plan.server == EmbeddedServer::start) ...
//
// The folder holds "logs" (tovik.log, tovik.log.old), "tovik.db" and "uploads" of the embedded
// chat server, and "webview" (the web view's storage).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tovik_app {

// Reads one environment variable; nullopt when it is unset or not valid UTF-8.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
// The process's own environment, read the way the chat server reads it (tovik::env_text).
std::optional<std::string> process_env(const char* name);

struct DataFolder {
  std::filesystem::path root;
  std::filesystem::path logs() const { return root / "logs"; }
  std::filesystem::path database() const { return root / "tovik.db"; }
  std::filesystem::path uploads() const { return root / "uploads"; }
  std::filesystem::path webview() const { return root / "webview"; }
};

// $XDG_DATA_HOME when it is an absolute path, else "$HOME/.local/share", else the home folder of
// the user's account entry followed by ".local/share"; nullopt when none of them is known.
std::optional<std::filesystem::path> user_data_dir(const EnvLookup& env);

inline constexpr std::string_view data_dir_unknown = "Could not determine app data directory";
inline constexpr std::string_view data_dir_failed = "Failed to create app data directory";

// Creates "com.tovik.app" under `user_data` with its parents and makes it 0700 whatever the
// umask. The error is data_dir_failed followed by the reason.
std::expected<DataFolder, std::string> prepare_data_folder(const std::filesystem::path& user_data);

enum class EmbeddedServer : std::uint8_t { start, secret_unset, secret_empty };

struct ServerEnvironment {
  std::vector<std::pair<std::string, std::string>> defaults;  // variables to set before the start
  EmbeddedServer server = EmbeddedServer::secret_unset;
};

// DATABASE_URL defaults to "sqlite:" + the path of "tovik.db" + "?mode=rwc" and UPLOADS_DIR to the
// "uploads" folder, each only when it cannot be read (a value that is set, even empty, stays).
// The server starts when JWT_SECRET holds a value; an empty secret does not start it.
ServerEnvironment plan_server_environment(const EnvLookup& env, const DataFolder& folder);

inline constexpr std::string_view secret_unset_line =
    "JWT_SECRET not set — skipping embedded local server. Set JWT_SECRET to run it locally.";
inline constexpr std::string_view secret_empty_line =
    "JWT_SECRET is empty — skipping embedded local server. Set JWT_SECRET to a random value to run it locally.";

}  // namespace tovik_app
