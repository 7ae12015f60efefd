/*
 * Finds the user's data folder, creates the application's own folder in it and works out which
 * settings the embedded server still needs. The steps feed each other: the path from user_data_dir
 * goes to prepare_data_folder, whose DataFolder goes to plan_server_environment. The last one only
 * returns a plan; the caller has to apply the variables before the server starts.
 */
#include "desktop/core/data_folder.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>


#include "desktop/core/identity.hpp"
#include "server/base/config.hpp"
#include "server/base/text.hpp"

namespace tovik_app {
namespace {

std::optional<std::filesystem::path> account_home() {
  struct passwd entry {};
  struct passwd* found = nullptr;
  std::string buffer(16384, '\0');
  // getpwuid_r returns 0 even when the user has no entry, so `found` is tested as well. The
  // entry's strings lie in `buffer`, which is why the result is a path of its own.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  if (found->pw_dir == nullptr || found->pw_dir[0] != '/') return std::nullopt;
  return std::filesystem::path(found->pw_dir);
}

// The database URL's path is percent-decoded by the server, so the characters that would end or
// change it are encoded.
std::string url_path(const std::string& path) {
  std::string out;
  // One pass over the input keeps an added "%" from being encoded again: "a?b%" becomes
  // "a%3Fb%25".
  for (char c : path) {
    if (c == '%') out += "%25";
    else if (c == '?') out += "%3F";
    else if (c == '#') out += "%23";
    else out += c;
  }
  return out;
}

}  // namespace

std::optional<std::string> process_env(const char* name) { return tovik::env_text(name); }

std::optional<std::filesystem::path> user_data_dir(const EnvLookup& env) {
  // An empty or relative value counts as missing and the next source is tried.
  if (auto xdg = env("XDG_DATA_HOME"); xdg && !xdg->empty() && (*xdg)[0] == '/') return std::filesystem::path(*xdg);
  if (auto home = env("HOME"); home && !home->empty() && (*home)[0] == '/') {
    return std::filesystem::path(*home) / ".local" / "share";
  }
  if (auto home = account_home()) return *home / ".local" / "share";
  return std::nullopt;
}

std::expected<DataFolder, std::string> prepare_data_folder(const std::filesystem::path& user_data) {
  DataFolder folder{user_data / std::string(identity::app_id)};
  std::error_code ec;
  std::filesystem::create_directories(folder.root, ec);
  // A path that exists but is no folder gets an error code here, so both failures leave through
  // the same return.
  if (!ec && !std::filesystem::is_directory(folder.root, ec)) ec = std::make_error_code(std::errc::not_a_directory);
  if (ec) return std::unexpected(std::string(data_dir_failed) + ": " + ec.message());
  // This also tightens a folder left by an earlier run with a wider mode.
  if (::chmod(folder.root.c_str(), 0700) != 0) {
    return std::unexpected(std::string(data_dir_failed) + ": " + std::generic_category().message(errno));
  }
  return folder;
}

ServerEnvironment plan_server_environment(const EnvLookup& env, const DataFolder& folder) {
  ServerEnvironment plan;
  if (!env("DATABASE_URL")) {
    plan.defaults.emplace_back("DATABASE_URL", "sqlite:" + url_path(folder.database().string()) + "?mode=rwc");
  }
  if (!env("UPLOADS_DIR")) plan.defaults.emplace_back("UPLOADS_DIR", tovik::text::to_valid_utf8(folder.uploads().native()));
  const auto secret = env("JWT_SECRET");
  plan.server = !secret ? EmbeddedServer::secret_unset
                : secret->empty() ? EmbeddedServer::secret_empty
                                  : EmbeddedServer::start;
  return plan;
}

}  // namespace tovik_app
