#include "server/app/startup.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "server/auth/checked_tokens.hpp"
#include "server/auth/middleware.hpp"
#include "server/auth/remembered_users.hpp"
#include "server/auth/session_cookie.hpp"
#include "server/badges/engine.hpp"
#include "server/base/config.hpp"
#include "server/base/cores.hpp"
#include "server/base/log.hpp"
#include "server/db/channel_viewers.hpp"
#include "server/db/pool.hpp"
#include "server/db/startup.hpp"
#include "server/db/written_objects.hpp"
#include "server/base/email.hpp"
#include "server/app/housekeeping.hpp"
#include "server/http/middleware.hpp"
#include "server/http/service.hpp"
#include "server/base/oauth_state_map.hpp"
#include "server/base/outbound_http.hpp"
#include "server/base/outside_calls.hpp"
#include "server/http/rate_limit.hpp"
#include "server/app/route_table.hpp"
#include "server/base/storage.hpp"
#include "server/base/upload_budget.hpp"
#include "server/base/timings.hpp"
#include "server/transport/process_setup.hpp"
#include "server/transport/runtime.hpp"
#include "server/voice/ice_servers.hpp"
#include "server/voice/media.hpp"
#include "server/base/ttl_cache.hpp"
#include "server/ws/broker.hpp"
#include "shared/model/ice.hpp"

namespace tovik {
namespace {

// Three in eight cores, and at least two, so that one slow start never holds up every other one.
std::size_t gateway_start_threads() { return std::max(2u, usable_cores() * 3 / 8); }

[[noreturn]] void fatal(std::string_view message) {
  std::fflush(stdout);
  log::error(message);
  std::_Exit(1);
}

// The fatal message of a failed start-up step.
using Failure = std::unexpected<std::string>;

Failure failure(std::string_view message, std::string_view cause) {
  return Failure(fmt::format("{}: {}", message, cause));
}

using IceServers = std::shared_ptr<const std::vector<model::IceServerConfig>>;

std::expected<IceServers, std::string> read_ice_servers() {
  auto servers = voice::load_livekit_ice_servers_from_env();
  if (!servers) return failure("Invalid TOVIK_ICE_SERVERS_JSON", servers.error());
  if (!*servers) return nullptr;
  return std::make_shared<const std::vector<model::IceServerConfig>>(std::move(**servers));
}

std::expected<void, std::string> create_uploads_dir(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return failure("Failed to create uploads directory", ec.message());
  return {};
}

void backfill_badges(db::Pool& pool, Timestamp now) {
  if (auto granted = badges::backfill(pool, now); !granted) {
    log::error("badge backfill failed (non-fatal): {}", granted.error().message);
  }
}

std::expected<std::shared_ptr<const http::Service>, std::string> make_service(std::shared_ptr<const AppState> state,
                                                                              http::CorsPolicy cors) {
  try {
    return std::make_shared<const http::Service>(std::move(state), routes::route_table(), std::move(cors),
                                                 &auth::authenticate, &routes::with_one_connection,
                                                 &routes::with_free_connection);
  } catch (const std::invalid_argument& fault) {
    return failure("Invalid route table", fault.what());
  }
}

// What is switched off and why, one line each, so that an operator sees it at start.
void log_configuration_gaps(const AppState& state) {
  if (auto mail = email_gap_warning(*state.email)) log::error(*mail);
  if (auto blank = voice::blank_media_settings_warning(state)) {
    log::error(*blank);
  } else if (!voice::media_server(state)) {
    log::error("Voice is not configured: LIVEKIT_URL, LIVEKIT_API_KEY and LIVEKIT_API_SECRET are not all set, "
              "so voice channels and screen sharing are off");
  }
  if (!state.storage) log::info("Object storage is not configured: uploads are kept in {}", state.uploads_dir);
}

}  // namespace

std::string run_server() {
  log::configure_from_env();
  const transport::ProcessLimits limits = transport::prepare_process();
  auto config = read_config();
  if (!config) return config.error();
  auto timings = timings_from_env();
  if (!timings) return timings.error();
  auto ice_servers = read_ice_servers();
  if (!ice_servers) return ice_servers.error();

  if (auto created = create_uploads_dir(config->uploads_dir); !created) return created.error();
  const auto upload_bytes = upload_bytes_per_hour_setting();
  if (!upload_bytes) return upload_bytes.error();

  auto db_options = db::parse_database_url(config->database_url);
  if (!db_options) return db_options.error();
  auto connected = db::connect(std::move(*db_options));
  if (!connected) return connected.error();
  std::shared_ptr<db::Pool> pool = std::move(*connected);

  const Clock clock{};
  // Every key the bucket gets from this deployment is noted in its own database first: the sweep
  // removes only those, so a bucket shared with another deployment loses nothing of theirs.
  std::shared_ptr<Storage> storage = Storage::from_env(clock, std::make_shared<db::WrittenObjects>(pool, clock));
  if (auto initialized = db::initialize_schema(*pool, storage, config->jwt_secret, clock.wall(), config->uploads_dir);
      !initialized)
    return initialized.error();
  backfill_badges(*pool, clock.wall());
  db::clear_stale_voice_states(*pool);

  auto built_client = OutboundHttp::build();
  if (!built_client) return built_client.error();
  std::shared_ptr<OutboundHttp> http_client = std::move(*built_client);
  auto email = std::make_shared<const EmailConfig>(EmailConfig::from_env());
  auto origins = allowed_origins();

  auto channel_viewers = std::make_shared<db::ViewerCache>(pool);
  auto badge_settings = std::make_shared<badges::EnabledSettings>(pool);
  auto state = std::make_shared<AppState>(AppState{
      .db = std::move(pool),
      .channel_viewers = std::move(channel_viewers),
      .jwt_secret = config->jwt_secret,
      .broker = std::make_shared<ws::ConnectionBroker>(ws::ConnectionBroker::default_delivery_workers(),
                                                       timings->status_batching, clock),
      .uploads_dir = config->uploads_dir,
      .livekit_api_key = config->livekit_api_key,
      .livekit_api_secret = config->livekit_api_secret,
      .livekit_url = config->livekit_url,
      .ice_servers = std::move(*ice_servers),
      .http_client = std::move(http_client),
      .outside_calls = std::make_shared<OutsideCalls>(),
      .link_preview_cache = std::make_shared<LinkPreviewCache>(
          LinkPreviewCache::default_bounds, LinkPreviewCache::default_time_to_live, clock.monotonic),
      .enclave_hosts_cache = std::make_shared<EnclaveHostsCache>(1, std::chrono::seconds(300), clock.monotonic),
      .storage = std::move(storage),
      .upload_budget = std::make_shared<UploadBudget>(upload_bytes->value_or(UploadBudget::default_bytes)),
      .oauth_results = std::make_shared<FinishedSignIns>(),
      .oauth_pending = std::make_shared<PendingSignIns>(),
      .auth_limiter = std::make_shared<RateLimiter>(
          10, static_cast<std::uint64_t>(std::chrono::ceil<std::chrono::seconds>(timings->auth_rate_window).count()),
          clock.monotonic),
      .api_limiter = std::make_shared<RateLimiter>(120, 60, clock.monotonic),
      .login_limiter = std::make_shared<RateLimiter>(5, 900, clock.monotonic),
      .totp_limiter = std::make_shared<RateLimiter>(5, 900, clock.monotonic),
      .email = std::move(email),
      .cors_origins = origins,
      .trust_proxy = config->trust_proxy,
      .checked_tokens = std::make_shared<auth::CheckedTokens>(),
      .remembered_users = std::make_shared<auth::RememberedUsers>(),
      .badge_settings = std::move(badge_settings),
      .timings = *timings,
      .clock = clock,
  });

  log_configuration_gaps(*state);

  auto cors = http::CorsPolicy::create(std::move(origins), std::string(auth::session_cookie_path));
  if (!cors) return cors.error();
  auto service = make_service(state, std::move(*cors));
  if (!service) return service.error();

  // Connection starts have a pool of their own, so a mass reconnect does not queue ahead of the
  // handlers, and it is kept small enough to leave the io threads room. The io threads write every
  // connection's frames and run the hand-over of each new connection's queue to its writer; when the
  // starts of a large community took more of the cores, the io threads fell behind in bursts (by
  // 200 ms, at worst by 1.6 s at half the cores), and new connections' queues overflowed with
  // presence announcements before their writer first ran. Fewer starts at once make a mass
  // reconnect slower but keep every announcement.
  const auto blocking_threads = transport::Runtime::blocking_threads_for(state->db->options().max_connections);
  transport::Runtime runtime({
      .connection_cap = limits.connection_cap,
      .connections_per_address = limits.connection_share,
      .share_by_forwarded_address = state->trust_proxy,
      .blocking_threads = blocking_threads,
      .gateway_start_threads = gateway_start_threads(),
      .outside_threads = OutsideCalls::threads_for(state->outside_calls->caps()),
  });
  runtime.run_periodically(state->timings.housekeeping_period,
                           [housekeeping = housekeeping::Housekeeping::for_app(state), state] {
                             housekeeping->run_pass();
                             state->db->close_expired_connections();
                           });

  const std::string address = listen_address(config->port);
  auto port = runtime.bind(address);
  if (!port) return "Failed to bind to " + address;
  // With PORT=0 the system chose the port: name the one bound.
  log::info("Tovik server listening on {}{}", address.substr(0, address.rfind(':') + 1), *port);

  auto served = runtime.serve(std::move(*service));
  return fmt::format("Server error: {}", served ? "serving ended" : served.error());
}

void start_server() { fatal(run_server()); }

}  // namespace tovik
