#pragma once

// A blocking HTTPS GET for the updater (call it on the task pool, never on the main thread).
//
//   FetchLimits limits{.max_bytes = 1 << 20, .total_timeout = std::chrono::seconds(30)};
//   auto body = fetch(url, limits, [](std::string_view chunk) { ... });   // chunks as they come
//   if (!body) ... body.error(): "error sending request to <url>: <reason>" or
//                                "update server answered 404 for <url>"
//
// Only https is spoken (and http to a loopback address when `allow_loopback_http` is set, which
// only test builds do), also after redirects; at most 3 redirects are followed.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tovik_app {

struct FetchLimits {
  std::size_t max_bytes = 1 << 20;
  std::chrono::seconds connect_timeout{10};
  std::chrono::seconds total_timeout{30};  // 0: none (large downloads use the stall limit only)
  bool allow_loopback_http = false;
};

struct FetchProgress {
  std::function<void(std::optional<std::uint64_t> content_length)> started;
  std::function<void(std::size_t chunk_length)> chunk;
};

// Whether `url` may be fetched under `limits`.
bool fetchable_url(std::string_view url, const FetchLimits& limits);

std::expected<std::string, std::string> fetch(const std::string& url, const FetchLimits& limits,
                                              const FetchProgress& progress = {});

}  // namespace tovik_app
