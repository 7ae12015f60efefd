#pragma once

// The self-updater: asks the update endpoints for a newer version, downloads its package, checks
// the package's minisign signature against the built-in key and only then replaces the executable.
//
//   Updater updater(builtin_updater_config());
//   auto found = updater.check();                  // nullopt: up to date; error: a text
//   auto done = updater.download(progress);        // verified bytes kept in memory
//   auto installed = updater.install();            // written beside the executable, then renamed
//
// The endpoints are tried in order; the first that answers a readable manifest decides. A newer
// version is announced only when its package's signature carries a trusted comment that verifies
// with the built-in key and names that version and this platform (update_manifest.hpp); an
// endpoint whose offer fails that counts as failed, and the next one is asked. The package's
// address comes only from that manifest, never from a page. Nothing is written before the
// signature of the downloaded bytes verified; the new file is created 0755 next to the target and renamed over it in
// one step, so an interrupted install leaves the old executable in place.
//
// Test builds may replace the endpoints, the key and the target (core/test_hooks.hpp) and then
// fetch over http from loopback; shipped builds speak https only.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "desktop/core/http_fetch.hpp"
#include "desktop/core/update_manifest.hpp"

namespace tovik_app {

struct UpdaterConfig {
  std::vector<std::string> endpoints;
  std::string public_key;  // Base64 of the minisign public-key file
  std::filesystem::path install_target;
  bool allow_loopback_http = false;
};

// The built-in endpoints and key; the running executable as the target.
UpdaterConfig builtin_updater_config();

struct AvailableUpdate {
  std::string version;
  std::string current_version;
  std::string notes;
  std::string date;
};

class Updater {
 public:
  explicit Updater(UpdaterConfig config) : config_(std::move(config)) {}

  std::expected<std::optional<AvailableUpdate>, std::string> check();

  // Downloads the package of the last check that found an update and verifies it.
  std::expected<void, std::string> download(const FetchProgress& progress);

  // Writes the downloaded, verified package over the install target.
  std::expected<void, std::string> install();

 private:
  UpdaterConfig config_;
  std::mutex mutex_;
  std::optional<Manifest> pending_;
  std::optional<std::string> verified_package_;
};

// Replaces `target` with `bytes` through a temporary file in the same folder (mode 0755).
std::expected<void, std::string> replace_executable(const std::filesystem::path& target, std::string_view bytes);

}  // namespace tovik_app
