/*
 * Tells clients which attested models are on offer and passes their sealed chat requests on to an
 * enclave. attested_chat is a chain of gates (body, configuration, header, outside-call turn,
 * target host, key), and the first one that fails gives the answer. The target host must be in the
 * list from allowed_enclave_hosts, which reads enclave_hosts_cache in AppState and on a miss runs
 * fetch_router_list and sanitize_router_hosts. That cached list is the state requests share here;
 * the settings are read from the environment again at each call.
 */
#include "server/routes/ai.hpp"

#include <boost/json/parse.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "server/base/text.hpp"
#include "server/base/config.hpp"
#include "server/base/log.hpp"
#include "server/base/outbound_http.hpp"
#include "server/base/ttl_cache.hpp"
#include "server/http/extract.hpp"
#include "server/http/refusal.hpp"
#include "server/routes/outside_calls.hpp"
#include "shared/model/responses.hpp"

namespace tovik::routes::ai {
namespace {

constexpr std::string_view router_list_url = "https://api.tinfoil.sh/routers?platform=snp";
constexpr std::string_view default_model_name = "gpt-oss-120b";
// The default model is the first entry, so with no model settings at all attested_models returns
// these five unchanged, with nothing put in front.
constexpr std::string_view built_in_models[] = {"gpt-oss-120b", "llama3-3-70b", "deepseek-v4-pro", "gemma4-31b",
                                                "qwen3-vl-30b"};
// Kept in lower case because resolve_enclave_target lower-cases the caller's host and then looks
// for an exact match.
constexpr std::string_view built_in_hosts[] = {"inference.tinfoil.sh", "router.inference.tinfoil.sh"};
constexpr std::string_view cache_key = "snp";
constexpr auto relay_timeout = std::chrono::seconds(60);
// The caller's headers that go to the enclave; nothing else of the caller's request does.
constexpr std::string_view forwarded_request_headers[] = {"content-type", "ehbp-encapsulated-key",
                                                          "x-tinfoil-enclave-url"};
constexpr std::string_view relayed_answer_headers[] = {"content-type", "ehbp-response-nonce", "ehbp-encapsulated-key"};

http::Response bad_request(std::string_view message) { return http::json_error(400, message); }
constexpr std::string_view internal_error = "Internal error";

std::vector<std::string> fallback_hosts() { return {std::begin(built_in_hosts), std::end(built_in_hosts)}; }

// White space alone counts as unset, so a variable holding just a space does not switch the relay
// on.
bool non_blank(const char* name) {
  const auto value = env_text(name);
  return value && !text::trim_white_space(*value).empty();
}

// Shared by both handlers, so the availability that attested_config reports follows the same test
// that makes attested_chat answer 503. TINFOIL_ORIGIN only has to be present: the target is built
// from the caller's checked host, not from this value.
bool relay_configured() { return non_blank("TINFOIL_API_KEY") && non_blank("TINFOIL_ORIGIN"); }

// Visible ASCII, tabs allowed: what a header value must be to be read as text.
bool visible_ascii(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b >= 0x20 && b < 0x7f) || b == '\t';
  });
}

// The bytes that cannot stand in a header value: controls other than tab.
bool usable_in_header(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    // The cast decides how high bytes are judged: 0xc3 becomes 195 and passes, while as a signed
    // char it would be -61 and be taken for a control.
    const auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && b != '\t') || b == 0x7f;
  });
}

// Every failure comes back as text for the log line in allowed_enclave_hosts; no caller of the API
// sees it. An empty array is a success here, and sanitize_router_hosts then swaps in the built-in
// hosts.
std::expected<std::vector<std::string>, std::string> fetch_router_list(const OutboundHttp& client) {
  auto answer = client.get(std::string(router_list_url));
  if (!answer) return std::unexpected("router list fetch failed: " + answer.error().message);
  if (answer->body_outcome != BodyOutcome::complete) return std::unexpected("router list body read failed: " + answer->body_error);
  boost::system::error_code ec;
  // The overload with an error code reports bad JSON through ec instead of throwing, so malformed
  // text takes the same fallback path as a failed fetch.
  const auto parsed = boost::json::parse(answer->body, ec);
  if (ec) return std::unexpected("router list parse failed: " + ec.message());
  if (!parsed.is_array()) return std::unexpected(std::string("router list parse failed: expected an array of host names"));
  std::vector<std::string> hosts;
  for (const auto& entry : parsed.as_array()) {
    // One entry that is not a string rejects the whole list, rather than leaving a partial one to
    // be cached.
    if (!entry.is_string()) return std::unexpected(std::string("router list parse failed: expected an array of host names"));
    hosts.emplace_back(entry.as_string());
  }
  return hosts;
}

}  // namespace

std::vector<std::string> attested_models(std::string_view default_model) {
  std::vector<std::string> models;
  // `rest` is a view into this string, so it has to stay alive for the whole loop.
  const std::string listed = env_text("TINFOIL_MODELS").value_or("");
  std::string_view rest = listed;
  // Handles the piece before the next comma, then drops it and the comma; the last piece has no
  // comma and ends the loop. With "a, ,b" and default "c", the pieces are "a", an empty one that
  // is skipped, and "b", and the result is c, a, b.
  while (true) {
    const auto comma = rest.find(',');
    const auto piece = text::trim_white_space(rest.substr(0, comma));
    if (!piece.empty()) models.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (models.empty()) models.assign(std::begin(built_in_models), std::end(built_in_models));
  if (std::find(models.begin(), models.end(), default_model) == models.end()) models.emplace(models.begin(), default_model);
  return models;
}

std::vector<std::string> sanitize_router_hosts(const std::vector<std::string>& hosts) {
  // The leading dot makes the match stop at a label boundary: "x.tinfoil.sh" is kept, while
  // "xtinfoil.sh" and the bare "tinfoil.sh" are dropped. An entry with a port, such as
  // "x.tinfoil.sh:443", fails the suffix test too.
  const std::string suffix = std::string(".").append(service_domain);
  std::vector<std::string> kept;
  for (const auto& host : hosts) {
    std::string cleaned = text::to_lower(text::trim_white_space(host));
    if (cleaned.ends_with(suffix)) kept.push_back(std::move(cleaned));
  }
  return kept.empty() ? fallback_hosts() : kept;
}

std::vector<std::string> allowed_enclave_hosts(const AppState& state) {
  if (auto cached = state.enclave_hosts_cache->get(cache_key)) return std::move(*cached);
  auto fetched = fetch_router_list(*state.http_client);
  std::vector<std::string> hosts;
  if (fetched) {
    hosts = sanitize_router_hosts(*fetched);
  } else {
    log::error("attested: {}; using default enclave allowlist", fetched.error());
    hosts = fallback_hosts();
  }
  // The fallback is stored as well, so a failing router list is not fetched again by each chat
  // request; the built-in hosts then stay in force until the entry expires.
  state.enclave_hosts_cache->insert(std::string(cache_key), hosts);
  return hosts;
}

std::expected<std::string, http::Response> resolve_enclave_target(std::string_view header_value,
                                                                  const std::vector<std::string>& hosts) {
  const auto uri = boost::urls::parse_uri_reference(header_value);
  // A URI reference may be relative, and the empty string is a valid one, hence the separate test
  // for it. A bare "inference.tinfoil.sh" also parses, as a path, and is refused by the scheme
  // check below.
  if (!uri || header_value.empty()) return std::unexpected(bad_request("Invalid enclave URL"));
  if (!uri->has_scheme() || uri->scheme() != "https") return std::unexpected(bad_request("Enclave URL must be https"));
  if (!uri->has_authority() || uri->encoded_host().empty()) return std::unexpected(bad_request("Enclave URL missing host"));
  // The host excludes any user name and port, and stays percent-encoded, so an escaped spelling of
  // a listed host does not match.
  const std::string host = text::to_lower(std::string_view(uri->encoded_host()));
  if (std::find(hosts.begin(), hosts.end(), host) == hosts.end()) {
    log::error("attested chat rejected enclave host not in allowlist: {}", host);
    return std::unexpected(bad_request("Disallowed enclave URL"));
  }
  return "https://" + host + "/v1/chat/completions";
}

http::Response attested_config(const AppState&, http::Request&) {
  const auto default_on = env_text("TOVIK_ATTESTED_DEFAULT");
  std::string default_model = env_text("TINFOIL_DEFAULT_MODEL").value_or(std::string(default_model_name));
  // Must come before default_model is moved into the response below, since it reads that string.
  auto models = attested_models(default_model);
  return http::json_response(200, model::AttestedConfigResponse{relay_configured(),
                                                                default_on == "1" || default_on == "true",
                                                                std::move(default_model), std::move(models),
                                                                "/api/v1/ai/attested"});
}

http::Response attested_chat(const AppState& state, const http::Caller& caller, http::Request& request) {
  auto body = http::read_raw_body(request);
  if (!body) return std::move(body.error());

  if (!relay_configured()) return http::json_error(503, "Attested AI is not configured on this server");
  const std::string* enclave_url = request.headers.find("x-tinfoil-enclave-url");
  if (enclave_url == nullptr || !visible_ascii(*enclave_url)) return bad_request("Missing X-Tinfoil-Enclave-Url header");
  // Taken before the target is resolved, because a cache miss there already makes an outbound
  // request. `turn` stays in scope until the handler returns, so it spans the relayed call too.
  auto turn = begin_outside_call(state, OutsideCall::assistant_relay, caller.user_id);
  if (!turn) return http::refusal_response(turn.error());
  auto target = resolve_enclave_target(*enclave_url, allowed_enclave_hosts(state));
  if (!target) return std::move(target.error());

  const std::string key = env_text("TINFOIL_API_KEY").value_or("");
  // relay_configured trims before testing, but the key is sent untrimmed. A key with a trailing
  // line feed therefore passes that test and is stopped here, before it can break the header.
  if (!usable_in_header(key)) return http::failure(internal_error, "TINFOIL_API_KEY cannot be sent in a header");
  OutboundRequest forward;
  forward.method = "POST";
  forward.url = std::move(*target);
  forward.timeout = relay_timeout;
  forward.body = std::string(*body);
  forward.headers.push_back({"Authorization", "Bearer " + key});
  for (const auto name : forwarded_request_headers)
    if (const std::string* value = request.headers.find(name)) forward.headers.push_back({std::string(name), *value});

  auto answer = state.http_client->send(forward);
  if (!answer) return http::failure(internal_error, "attested AI upstream request failed: " + answer.error().message);
  // An error status is logged but still relayed, so the client sees the enclave's own status and
  // body. Only a failed call or an incomplete body turns into the server's own error.
  if (!answer->success())
    log::error("attested chat upstream returned status {} {}", answer->status, reason_phrase(answer->status));
  if (answer->body_outcome != BodyOutcome::complete) {
    return http::failure(internal_error, "attested AI upstream answer did not arrive whole");
  }

  // Built from nothing, so enclave headers outside relayed_answer_headers are dropped; a listed
  // header the enclave did not send is left out.
  http::Response relayed;
  relayed.status = static_cast<unsigned>(answer->status);
  for (const auto name : relayed_answer_headers)
    if (const std::string* value = answer->header(name)) relayed.headers.set(name, *value);
  relayed.body = std::move(answer->body);
  return relayed;
}

namespace {

// The chat row is signed_in because begin_outside_call needs the caller's user id; the config
// handler takes no caller and is open.
const http::Route rows[] = {
    {.method = http::Method::get, .pattern = "/ai/attested/config", .open = &attested_config},
    {.method = http::Method::post, .pattern = "/ai/attested/chat", .signed_in = &attested_chat,
     .runs = http::Runs::outside},
};

}  // namespace

std::span<const http::Route> routes() { return rows; }

}  // namespace tovik::routes::ai
