#pragma once

// The desktop application's identity and the fixed addresses built into it.
//
//   std::string folder = std::string(identity::app_id);          // "com.tovik.app"
//   if (origin_of(uri) == identity::asset_origin) ...            // a page of our own
//
// The asset origin is the custom URI scheme the host serves the web client from; the chat server
// lists it among its allowed browser origins, so the page's requests and WebSocket are accepted.

#include <string_view>

namespace tovik_app::identity {

inline constexpr std::string_view product_name = "Tovik";
inline constexpr std::string_view version = "0.8.10";
inline constexpr std::string_view app_id = "com.tovik.app";
inline constexpr std::string_view package_name = "tovik-app";

// Pages are served as "tovik://localhost/<path>".
inline constexpr std::string_view asset_scheme = "tovik";
inline constexpr std::string_view asset_host = "localhost";
inline constexpr std::string_view asset_origin = "tovik://localhost";

// Deep links handed to the application begin with this.
inline constexpr std::string_view deep_link_prefix = "tovik://";

// Where the embedded chat server listens unless HOST and PORT say otherwise; the page's policy
// lets it connect here.
inline constexpr std::string_view local_server_address = "127.0.0.1:3001";

}  // namespace tovik_app::identity
