#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/base/clock.hpp"
#include "server/base/timings.hpp"

namespace tovik {

namespace db { class Pool; class ViewerCache; }
namespace ws { class ConnectionBroker; }
namespace model { struct IceServerConfig; }
namespace auth { class CheckedTokens; class RememberedUsers; }
namespace badges { class EnabledSettings; }

class OutboundHttp;
class Storage;
class RateLimiter;
template <class Value> class OAuthStateMap;
struct PendingSignIn;
struct FinishedSignIn;
class LinkPreviewCache;
class EnclaveHostsCache;
class OutsideCalls;
class UploadBudget;
struct EmailConfig;

// The server's one shared state, built once at start-up and shared by every handler and task. Fields
// never change after start-up; the components behind the pointers synchronise themselves.
struct AppState {
  std::shared_ptr<db::Pool> db;
  // Who may view a channel, kept per server for the fan-out of voice, stream and override events;
  // null: read afresh for every event.
  std::shared_ptr<db::ViewerCache> channel_viewers;
  std::string jwt_secret;
  std::shared_ptr<ws::ConnectionBroker> broker;
  std::string uploads_dir;
  std::optional<std::string> livekit_api_key;
  std::optional<std::string> livekit_api_secret;
  std::optional<std::string> livekit_url;
  std::shared_ptr<const std::vector<model::IceServerConfig>> ice_servers;  // null: none configured
  std::shared_ptr<OutboundHttp> http_client;
  std::shared_ptr<OutsideCalls> outside_calls;  // the caps of calls to outside hosts
  std::shared_ptr<LinkPreviewCache> link_preview_cache;
  std::shared_ptr<EnclaveHostsCache> enclave_hosts_cache;
  std::shared_ptr<Storage> storage;  // null: local uploads folder and inline images
  std::shared_ptr<UploadBudget> upload_budget;  // the bytes a user may upload an hour; null: unbounded
  std::shared_ptr<OAuthStateMap<FinishedSignIn>> oauth_results;  // by hand-over code
  std::shared_ptr<OAuthStateMap<PendingSignIn>> oauth_pending;   // by the client's state
  std::shared_ptr<RateLimiter> auth_limiter;
  std::shared_ptr<RateLimiter> api_limiter;
  std::shared_ptr<RateLimiter> login_limiter;
  std::shared_ptr<RateLimiter> totp_limiter;
  std::shared_ptr<const EmailConfig> email;
  std::vector<std::string> cors_origins;
  bool trust_proxy = false;
  // What the token checks and the caller's own routes remember: tokens found valid, and the users'
  // token versions and account records; null: each check and read works it out afresh.
  std::shared_ptr<auth::CheckedTokens> checked_tokens;
  std::shared_ptr<auth::RememberedUsers> remembered_users;
  // Who has badges on, for the badge events; null: read at every event.
  std::shared_ptr<badges::EnabledSettings> badge_settings;
  Timings timings;  // the shipped defaults unless a test build shortened them
  Clock clock{};    // the real clocks unless a unit test moves its own
};

}  // namespace tovik
