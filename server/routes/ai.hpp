#pragma once

// The relay to the attested AI inference service: the server holds the service key
// (TINFOIL_API_KEY) and forwards the client's sealed chat requests, bytes untouched, to the enclave
// the client names, when that enclave's host is on the service's own router list.
//
//   GET /ai/attested/config -> 200 {"available", "defaultOn", "model", "models", "proxyBaseUrl"}
//                              (no sign-in; read from the environment on every request)
//   POST /ai/attested/chat  -> the enclave's status, body and its Content-Type,
//                              "ehbp-response-nonce" and "ehbp-encapsulated-key" headers; or
//                              503 "Attested AI is not configured on this server", 400 "Missing
//                              X-Tinfoil-Enclave-Url header" / "Invalid enclave URL" / "Enclave URL
//                              must be https" / "Enclave URL missing host" / "Disallowed enclave URL",
//                              500 "Internal error" when the enclave cannot be reached, 503 "Too
//                              many assistant requests at once; try again shortly" with
//                              "retry-after" past the relay's caps (server/base/outside_calls.hpp).
//
// Only Content-Type, "ehbp-encapsulated-key" and "x-tinfoil-enclave-url" of the caller's request go
// to the enclave, beside the server's own Authorization; the caller's Authorization never does. The
// allow-list is cached for 300 s under "snp", a fallback to the two built-in hosts included.

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "server/base/app_state.hpp"
#include "server/http/message.hpp"
#include "server/http/route.hpp"

namespace tovik::routes::ai {

// The service's domain: router-list hosts must end with "." and this.
inline constexpr std::string_view service_domain = "tinfoil.sh";

// TINFOIL_MODELS split at commas, trimmed, empty pieces dropped (the built-in list when nothing is
// left), with `default_model` put in front unless it is already listed.
std::vector<std::string> attested_models(std::string_view default_model);

// The enclave hosts of a router list, trimmed and lower-cased, that lie in the service's domain; the
// built-in hosts when none do.
std::vector<std::string> sanitize_router_hosts(const std::vector<std::string>& hosts);

// The allow-list from the cache, or fetched from the router list (falling back to the built-in hosts
// on any failure) and cached.
std::vector<std::string> allowed_enclave_hosts(const AppState& state);

// "https://<host>/v1/chat/completions" for an https URI whose lower-cased host is on the list; the
// URI's port, path and query are never used.
std::expected<std::string, http::Response> resolve_enclave_target(std::string_view header_value,
                                                                  const std::vector<std::string>& hosts);

// GET /ai/attested/config
http::Response attested_config(const AppState& state, http::Request& request);
// POST /ai/attested/chat
http::Response attested_chat(const AppState& state, const http::Caller& caller, http::Request& request);

// The rows of this route group.
std::span<const http::Route> routes();

}  // namespace tovik::routes::ai
