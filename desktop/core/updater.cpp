/*
 * Finds, downloads and installs a newer executable in three steps that must run in order. check()
 * keeps an accepted manifest in pending_, download() fetches its package and keeps the bytes in
 * verified_package_ once their signature holds, and install() takes them out and replaces the
 * target file. The last two return an error when the step before left nothing. mutex_ guards both
 * members and is released during network and file work.
 */
#include "desktop/core/updater.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/core.h>

#include "desktop/core/identity.hpp"
#include "desktop/core/minisign.hpp"
#include "desktop/core/test_hooks.hpp"

namespace tovik_app {
namespace {

// Base64 of the public half of the release signing key (minisign key id CB1748C2219D5941).
constexpr std::string_view builtin_update_key =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgQ0IxNzQ4QzIyMTlENTk0MQpSV1JCV1owaHdrZ1h5NVUzUHFlQnBDa3l5"
    "VUtrcStIZi94dGJxMU1RZmxGSktYK1o1eXA5TzMrcgo=";

constexpr std::size_t manifest_max_bytes = 1 << 20;
// A package is held in memory as a whole until install() takes it, so this limit of 1,073,741,824
// bytes also matters for memory.
constexpr std::size_t package_max_bytes = std::size_t{1} << 30;

std::string errno_text() { return std::strerror(errno); }

}  // namespace

UpdaterConfig builtin_updater_config() {
  UpdaterConfig config;
  config.endpoints = {"https://updates.tovik.app/update.json", "https://api.tovik.app/api/v1/update.json"};
  config.public_key = std::string(builtin_update_key);
  std::error_code ec;
  // On failure the path is empty and install() refuses. Read this before an installation: once the
  // running file is replaced, Linux appends " (deleted)" to the link's text.
  config.install_target = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (auto endpoints = test_hooks::value("TOVIK_TEST_UPDATE_ENDPOINTS")) {
    config.endpoints.clear();
    std::string_view rest = *endpoints;
    // "a,b" gives two endpoints and "a," gives one, but "a,,b" keeps an empty one in the middle.
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      config.endpoints.emplace_back(rest.substr(0, comma));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    config.allow_loopback_http = true;
  }
  if (auto key = test_hooks::value("TOVIK_TEST_UPDATE_PUBLIC_KEY")) config.public_key = *key;
  if (auto target = test_hooks::value("TOVIK_TEST_UPDATE_INSTALL_PATH")) config.install_target = *target;
  return config;
}

namespace {

// The signature of a newer release's package must name the manifest's version and this platform
// before the update is offered; the reason otherwise.
std::expected<void, std::string> check_release_signature(const std::string& public_key, const Manifest& manifest) {
  const auto key = parse_public_key(public_key);
  if (!key) return std::unexpected("the built-in update key is unusable: " + key.error());
  // The package must be present, which check() ensures before calling. Only the comment is
  // verified here, as the package bytes have not been fetched yet; download() checks those.
  auto comment = verified_trusted_comment(*key, manifest.package->signature);
  if (!comment) return std::unexpected(comment.error());
  return check_release_comment(*comment, manifest.version, package_platform);
}

}  // namespace

std::expected<std::optional<AvailableUpdate>, std::string> Updater::check() {
  const FetchLimits limits{.max_bytes = manifest_max_bytes, .allow_loopback_http = config_.allow_loopback_http};
  std::string failures;
  const auto fail = [&failures](std::string reason) {
    if (!failures.empty()) failures += "; ";
    failures += std::move(reason);
  };
  // The first usable manifest decides, even when it offers nothing newer. Later endpoints are
  // asked only after a failed fetch, an invalid manifest or a refused signature.
  for (const std::string& endpoint : config_.endpoints) {
    auto body = fetch(endpoint, limits);
    auto manifest = body ? parse_manifest(*body, package_platform) : std::unexpected(body.error());
    if (!manifest) {
      fail(body ? fmt::format("invalid update manifest from {}: {}", endpoint, manifest.error()) : body.error());
      continue;
    }
    const auto order = compare_versions(manifest->version, identity::version);
    // A manifest without a package for this platform counts as not newer, and so does a running
    // version that cannot be parsed.
    const bool newer = manifest->package && order && *order > 0;
    if (newer) {
      if (auto bound = check_release_signature(config_.public_key, *manifest); !bound) {
        fail(fmt::format("update refused from {}: {}", endpoint, bound.error()));
        continue;
      }
    }
    std::lock_guard lock(mutex_);
    // Bytes from an earlier download belong to an earlier manifest, so install() must not find
    // them after this check.
    verified_package_.reset();
    if (!newer) {
      pending_.reset();
      return std::nullopt;
    }
    AvailableUpdate update{manifest->version, std::string(identity::version), manifest->notes, manifest->date};
    pending_ = std::move(*manifest);
    return update;
  }
  return std::unexpected(failures.empty() ? std::string("no update endpoint is configured") : failures);
}

std::expected<void, std::string> Updater::download(const FetchProgress& progress) {
  std::optional<UpdatePackage> package;
  std::string version;
  {
    std::lock_guard lock(mutex_);
    // Copied under the lock, so a check() during the transfer cannot change the address or
    // signature in use.
    if (pending_) {
      package = pending_->package;
      version = pending_->version;
    }
  }
  if (!package) return std::unexpected("no update to download: check for an update first");
  const auto key = parse_public_key(config_.public_key);
  if (!key) return std::unexpected("the built-in update key is unusable: " + key.error());

  const FetchLimits limits{.max_bytes = package_max_bytes,
                           .total_timeout = std::chrono::seconds(0),
                           .allow_loopback_http = config_.allow_loopback_http};
  auto bytes = fetch(package->url, limits, progress);
  if (!bytes) return std::unexpected(bytes.error());
  auto verified = verify_signature(*key, *bytes, package->signature);
  if (!verified) return std::unexpected("update refused: " + verified.error());
  // The manifest itself is unsigned, so its version is held against the comment again, now that
  // the comment is verified together with the bytes.
  if (auto bound = check_release_comment(*verified, version, package_platform); !bound) {
    return std::unexpected("update refused: " + bound.error());
  }
  std::lock_guard lock(mutex_);
  verified_package_ = std::move(*bytes);
  return {};
}

std::expected<void, std::string> Updater::install() {
  std::optional<std::string> bytes;
  {
    std::lock_guard lock(mutex_);
    // Taken out even if the installation then fails, so another attempt needs a new download().
    bytes.swap(verified_package_);
  }
  if (!bytes) return std::unexpected("no verified update to install: download it first");
  if (config_.install_target.empty()) return std::unexpected("cannot locate the running executable");
  return replace_executable(config_.install_target, *bytes);
}

std::expected<void, std::string> replace_executable(const std::filesystem::path& target, std::string_view bytes) {
  // Created beside the target, so rename() stays within one directory. For /opt/app the template
  // is /opt/app.update-XXXXXX, and mkstemp writes the chosen name back into temp.
  std::string temp = target.string() + ".update-XXXXXX";
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) return std::unexpected("Failed to install update: " + errno_text());
  // For use only while fd is open. The argument is built before the body runs, so close() and
  // unlink() cannot change the errno it reports.
  const auto fail = [&](std::string reason) {
    ::close(fd);
    ::unlink(temp.c_str());
    return std::unexpected("Failed to install update: " + std::move(reason));
  };
  std::string_view rest = bytes;
  while (!rest.empty()) {
    const ssize_t written = ::write(fd, rest.data(), rest.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return fail(errno_text());
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
  // mkstemp creates the file with mode 0600, so the execute bits must be added. Flushing before
  // the rename keeps the target's name from leading to unwritten data after a crash.
  if (::fchmod(fd, 0755) != 0 || ::fsync(fd) != 0) return fail(errno_text());
  if (::close(fd) != 0) {
    ::unlink(temp.c_str());
    return std::unexpected("Failed to install update: " + errno_text());
  }
  // Replaces the name in one step. A process running the old file keeps it, and the new one takes
  // effect at the next start.
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const std::string reason = errno_text();
    ::unlink(temp.c_str());
    return std::unexpected("Failed to install update: " + reason);
  }
  return {};
}

}  // namespace tovik_app
