/*
 * Brings the server up in one pass: configuration, uploads directory, shared state, CORS policy,
 * request service, then the listening socket. Each step that can report an error ends the process
 * through fatal, so later steps use earlier results unchecked. The port is bound only once the
 * service is complete, and start_server then stays in the serve call.
 */
#include "server/startup.hpp"

#include <fmt/core.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string_view>

#include "server/config.hpp"
#include "server/http/middleware.hpp"
#include "server/http/service.hpp"
#include "server/oauth_state_map.hpp"
#include "server/rate_limit.hpp"
#include "server/routes/table.hpp"
#include "server/transport/runtime.hpp"
#include "server/ttl_cache.hpp"

namespace tovik {
namespace {

[[noreturn]] void fatal(std::string_view message) {
  // std::_Exit runs no destructors or atexit handlers and need not flush stdio, so both streams
  // are flushed by hand.
  std::fflush(stdout);
  fmt::print(stderr, "{}\n", message);
  std::fflush(stderr);
  std::_Exit(1);
}

[[noreturn]] void fatal(std::string_view message, std::string_view cause) {
  fatal(fmt::format("{}: {}", message, cause));
}

void print_line(std::string_view line) {
  fmt::print("{}\n", line);
  // Stdout is usually block-buffered when it goes to a pipe or file; without the flush the line
  // could sit unseen while the server runs.
  std::fflush(stdout);
}

void create_uploads_dir(const std::string& path) {
  std::error_code ec;
  // A directory that already exists is no error, so restarts pass.
  std::filesystem::create_directories(path, ec);
  if (ec) fatal("Failed to create uploads directory", ec.message());
}

}  // namespace

void start_server() {
  auto config = read_config();
  if (!config) fatal(config.error());

  create_uploads_dir(config->uploads_dir);

  auto origins = allowed_origins();

  auto state = std::make_shared<AppState>();
  state->jwt_secret = config->jwt_secret;
  state->uploads_dir = config->uploads_dir;
  state->livekit_api_key = config->livekit_api_key;
  state->livekit_api_secret = config->livekit_api_secret;
  state->livekit_url = config->livekit_url;
  state->link_preview_cache = std::make_shared<LinkPreviewCache>(10'000, std::chrono::seconds(3600));
  state->enclave_hosts_cache = std::make_shared<EnclaveHostsCache>(1, std::chrono::seconds(300));
  state->oauth_results = std::make_shared<OAuthStateMap>();
  state->oauth_pending = std::make_shared<OAuthStateMap>();
  state->auth_limiter = std::make_shared<RateLimiter>(10, 60);
  state->api_limiter = std::make_shared<RateLimiter>(120, 60);
  state->login_limiter = std::make_shared<RateLimiter>(5, 900);
  state->totp_limiter = std::make_shared<RateLimiter>(5, 900);
  // Copied, because the policy below takes the original by move.
  state->cors_origins = origins;
  state->trust_proxy = config->trust_proxy;

  auto cors = http::CorsPolicy::create(std::move(origins));
  if (!cors) fatal(cors.error());

  auto service = std::make_shared<const http::Service>(state, routes::route_table(), std::move(*cors));

  transport::Runtime runtime;

  const std::string address = listen_address(config->port);
  if (!runtime.bind(address)) fatal("Failed to bind to " + address);
  print_line("Tovik server listening on " + address);

  auto served = runtime.serve(std::move(service));
  // Exits with status 1 even when serving ended without an error.
  fatal("Server error", served ? "serving ended" : served.error());
}

}  // namespace tovik
