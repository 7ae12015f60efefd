#pragma once

// The media-server address a page hands to the streaming commands.
//
//   if (auto ok = check_media_url(args.text("livekitUrl")); !ok) return std::unexpected(ok.error());
//
// Accepted: "wss://" with a host, or "ws://" to this machine (127.0.0.0/8, [::1], localhost).

#include <expected>
#include <string>
#include <string_view>

namespace tovik_app {

std::expected<void, std::string> check_media_url(std::string_view url);

}  // namespace tovik_app
