#pragma once

// The update manifest served by the update endpoints, and version precedence.
//
//   {
//     "version": "0.8.11",
//     "notes": "What changed",                        (optional)
//     "date": "2026-01-02T03:04:05Z",                 (optional)
//     "packages": {
//       "linux-x86_64": {"url": "https://updates.tovik.app/tovik-desktop-0.8.11",
//                        "signature": "<Base64 of the package's minisign signature file>"}
//     }
//   }
//
//   auto manifest = parse_manifest(body, package_platform);
//   if (manifest && compare_versions(manifest->version, identity::version) > 0) ... newer
//
// A package is the new tovik-desktop executable itself. A manifest without an entry for this
// platform offers no update.
//
// The package's signature binds the release: its trusted comment (signed with the key, unlike the
// manifest) names the version and the platform as words "version:<version>" and
// "platform:<platform>" among any others, for example
//
//   minisign -S -m tovik-desktop -t "tovik-desktop version:0.8.11 platform:linux-x86_64"
//
// and an update is offered only when both are exactly the manifest's version and this platform,
// so an endpoint cannot pass an old signed build off as a new one.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tovik_app {

struct UpdatePackage {
  std::string url;
  std::string signature;
};

struct Manifest {
  std::string version;
  std::string notes;
  std::string date;
  std::optional<UpdatePackage> package;  // for the platform asked for
};

// "linux-x86_64", "linux-aarch64", ... for this build.
extern const std::string_view package_platform;

std::expected<Manifest, std::string> parse_manifest(std::string_view body, std::string_view platform);

// Whether a verified trusted comment names `version` and `platform` (each exactly once); the
// reason otherwise.
std::expected<void, std::string> check_release_comment(std::string_view comment, std::string_view version,
                                                       std::string_view platform);

// Precedence of two versions "MAJOR.MINOR.PATCH" with an optional leading "v", an optional
// pre-release ("-rc.1", lower than the release) and ignored build metadata ("+..."): negative,
// zero or positive; nullopt when either is not such a version.
std::optional<int> compare_versions(std::string_view a, std::string_view b);

}  // namespace tovik_app
