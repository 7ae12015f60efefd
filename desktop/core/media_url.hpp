#pragma once

// The media-server address a page hands to the streaming commands, as the share connects to it.
//
//   auto url = media_socket_url(args.text("livekitUrl"));   // "https://m.example" -> "wss://m.example"
//   if (!url) return std::unexpected(url.error());
//
// Accepted: "wss://" or "https://" with a host, and "ws://" or "http://" to this machine
// (127.0.0.0/8, [::1], localhost). The http forms become their socket forms, as the browser's
// media client maps them for the same server: "https://" to "wss://", "http://" to "ws://".

#include <expected>
#include <string>
#include <string_view>

namespace tovik_app {

std::expected<std::string, std::string> media_socket_url(std::string_view url);

}  // namespace tovik_app
