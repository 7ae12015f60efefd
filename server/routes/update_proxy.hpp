#pragma once

#include <span>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "server/base/app_state.hpp"
#include "server/http/message.hpp"
#include "server/http/route.hpp"

namespace tovik {
class OutboundHttp;
}

namespace tovik::routes::update_proxy {

// The last manifest fetched with success; never cleared, served as a fallback whatever its age.
struct ManifestCache {
  struct Entry {
    std::chrono::steady_clock::time_point fetched_at;
    std::string body;
  };
  std::mutex mutex;
  std::optional<Entry> entry;
};

// The process-wide cache of update_json.
extern ManifestCache CACHE;

// An entry at most this old is served without asking the upstream.
inline constexpr std::chrono::seconds fresh_for{299};

// "https://<update host>/update.json", or the test stand-in's base followed by "/update.json".
std::string upstream_url();

// The proxy's algorithm over an explicit cache and clock.
http::Response serve_manifest(const OutboundHttp& http, ManifestCache& cache, const std::string& upstream,
                              std::chrono::steady_clock::time_point now);

// GET /update.json
http::Response update_json(const AppState& state, http::Request& request);

// The rows of this route group.
std::span<const http::Route> routes();

}  // namespace tovik::routes::update_proxy
