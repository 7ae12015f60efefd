#include "server/app/startup.hpp"

#include <fmt/core.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string_view>

#include "server/badges/engine.hpp"
#include "server/base/config.hpp"
#include "server/db/pool.hpp"
#include "server/db/startup.hpp"
#include "server/base/email.hpp"
#include "server/app/housekeeping.hpp"
#include "server/http/middleware.hpp"
#include "server/http/service.hpp"
#include "server/base/oauth_state_map.hpp"
#include "server/base/outbound_http.hpp"
#include "server/http/rate_limit.hpp"
#include "server/app/route_table.hpp"
#include "server/routes/voice.hpp"
#include "server/base/storage.hpp"
#include "server/transport/process_setup.hpp"
#include "server/transport/runtime.hpp"
#include "server/base/ttl_cache.hpp"
#include "server/ws/broker.hpp"
#include "shared/model/ice.hpp"

namespace tovik {
namespace {

[[noreturn]] void fatal(std::string_view message) {
  std::fflush(stdout);
  fmt::print(stderr, "{}\n", message);
  std::fflush(stderr);
  std::_Exit(1);
}

[[noreturn]] void fatal(std::string_view message, std::string_view cause) {
  fatal(fmt::format("{}: {}", message, cause));
}

template <class T>
T or_fatal(std::expected<T, std::string> result) {
  if (!result) fatal(result.error());
  return std::move(*result);
}

void print_line(std::string_view line) {
  fmt::print("{}\n", line);
  std::fflush(stdout);
}

std::shared_ptr<const std::vector<model::IceServerConfig>> read_ice_servers() {
  auto servers = routes::voice::load_livekit_ice_servers_from_env();
  if (!servers) fatal("Invalid TOVIK_ICE_SERVERS_JSON", servers.error());
  if (!*servers) return nullptr;
  return std::make_shared<const std::vector<model::IceServerConfig>>(std::move(**servers));
}

void create_uploads_dir(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) fatal("Failed to create uploads directory", ec.message());
}

void backfill_badges(db::Pool& pool) {
  if (auto granted = badges::backfill(pool); !granted) {
    fmt::print(stderr, "badge backfill failed (non-fatal): {}\n", granted.error().message);
    std::fflush(stderr);
  }
}

}  // namespace

void start_server() {
  const transport::ProcessLimits limits = transport::prepare_process();
  Config config = or_fatal(read_config());
  auto ice_servers = read_ice_servers();

  create_uploads_dir(config.uploads_dir);

  db::Options db_options = or_fatal(db::parse_database_url(config.database_url));
  std::shared_ptr<db::Pool> pool = or_fatal(db::connect(std::move(db_options)));

  std::shared_ptr<Storage> storage = Storage::from_env();
  if (auto initialized = db::initialize_schema(*pool, storage, config.jwt_secret); !initialized)
    fatal(initialized.error());
  backfill_badges(*pool);
  db::clear_stale_voice_states(*pool);

  std::shared_ptr<OutboundHttp> http_client = or_fatal(OutboundHttp::build());
  auto email = std::make_shared<const EmailConfig>(EmailConfig::from_env());
  auto origins = allowed_origins();

  auto state = std::make_shared<AppState>(AppState{
      .db = std::move(pool),
      .jwt_secret = config.jwt_secret,
      .broker = std::make_shared<ws::ConnectionBroker>(),
      .uploads_dir = config.uploads_dir,
      .livekit_api_key = config.livekit_api_key,
      .livekit_api_secret = config.livekit_api_secret,
      .livekit_url = config.livekit_url,
      .ice_servers = std::move(ice_servers),
      .http_client = std::move(http_client),
      .link_preview_cache = std::make_shared<LinkPreviewCache>(10'000, std::chrono::seconds(3600)),
      .enclave_hosts_cache = std::make_shared<EnclaveHostsCache>(1, std::chrono::seconds(300)),
      .storage = std::move(storage),
      .oauth_results = std::make_shared<OAuthStateMap>(),
      .oauth_pending = std::make_shared<OAuthStateMap>(),
      .auth_limiter = std::make_shared<RateLimiter>(10, 60),
      .api_limiter = std::make_shared<RateLimiter>(120, 60),
      .login_limiter = std::make_shared<RateLimiter>(5, 900),
      .totp_limiter = std::make_shared<RateLimiter>(5, 900),
      .email = std::move(email),
      .cors_origins = origins,
      .trust_proxy = config.trust_proxy,
  });

  http::CorsPolicy cors = or_fatal(http::CorsPolicy::create(std::move(origins)));
  auto service = std::make_shared<const http::Service>(state, routes::route_table(), std::move(cors));

  transport::Runtime runtime({.connection_cap = limits.connection_cap});
  runtime.run_periodically(std::chrono::seconds(15),
                           [housekeeping = housekeeping::Housekeeping::for_app(state)] { housekeeping->run_pass(); });

  const std::string address = listen_address(config.port);
  if (!runtime.bind(address)) fatal("Failed to bind to " + address);
  print_line("Tovik server listening on " + address);

  auto served = runtime.serve(std::move(service));
  fatal("Server error", served ? "serving ended" : served.error());
}

}  // namespace tovik
