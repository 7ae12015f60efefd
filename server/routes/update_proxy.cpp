/*
 * Serves the update manifest through a one-entry cache in memory. A request takes the cached copy
 * while it is fresh; otherwise it asks the upstream, stores a complete answer and returns it, and
 * falls back to the older copy when the fetch fails. The cache mutex is held only while the entry
 * is copied or replaced, not during the fetch, so requests that find the copy expired together
 * each fetch, and the last to finish sets the entry.
 */
#include "server/routes/update_proxy.hpp"

#include "server/base/outbound_http.hpp"
#include "server/base/test_hooks.hpp"

namespace tovik::routes::update_proxy {
namespace {

constexpr std::string_view update_host_base = "https://updates.tovik.app";

http::Response manifest(std::string body) {
  http::Response response;
  response.status = 200;
  response.headers.set("content-type", "application/json");
  response.body = std::move(body);
  return response;
}

std::optional<std::string> fresh_copy(ManifestCache& cache, std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(cache.mutex);
  if (!cache.entry) return std::nullopt;
  // The cast drops fractions of a second: an age of 299.9 s counts as 299 and is still fresh, 300
  // s is not.
  const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - cache.entry->fetched_at);
  if (age > fresh_for) return std::nullopt;
  return cache.entry->body;
}

std::optional<std::string> any_copy(ManifestCache& cache) {
  std::lock_guard lock(cache.mutex);
  if (!cache.entry) return std::nullopt;
  return cache.entry->body;
}

}  // namespace

ManifestCache CACHE;

std::string upstream_url() {
  const auto base = test_hooks::outside_base(test_hooks::OutsideService::update_manifest);
  return base.value_or(std::string(update_host_base)) + "/update.json";
}

http::Response serve_manifest(const OutboundHttp& http, ManifestCache& cache, const std::string& upstream,
                              std::chrono::steady_clock::time_point now) {
  if (auto fresh = fresh_copy(cache, now)) return manifest(std::move(*fresh));

  const auto answer = http.get(upstream);
  if (!answer || !answer->success()) {
    if (auto stale = any_copy(cache)) return manifest(std::move(*stale));
    return http::empty(502);
  }
  if (answer->body_outcome != BodyOutcome::complete) return http::empty(502);

  std::string text = answer->text();
  {
    std::lock_guard lock(cache.mutex);
    // The entry is dated with the time read before the fetch, so its age includes the time the
    // download took.
    cache.entry = ManifestCache::Entry{now, text};
  }
  return manifest(std::move(text));
}

http::Response update_json(const AppState& state, http::Request&) {
  return serve_manifest(*state.http_client, CACHE, upstream_url(), state.clock.monotonic());
}

namespace {

const http::Route rows[] = {
    {.route = model::route("updates.manifest"), .open = &update_json},
};

}  // namespace

std::span<const http::Route> routes() { return rows; }

}  // namespace tovik::routes::update_proxy
