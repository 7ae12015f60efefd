/*
 * Signs a person in through Google, GitHub or Steam. A start checks the client's state and
 * challenge, keeps a PendingSignIn under that state and redirects the browser to the provider. The
 * provider's callback takes that entry out, asks the provider who signed in, finds or creates the
 * account and leaves a FinishedSignIn under a fresh code that travels back with the browser. The
 * exchange then trades code, state and verifier for the signed-in answer or a second-factor step.
 * The maps oauth_pending and oauth_results in AppState carry a sign-in from one request to the
 * next, and an entry is taken out when it is used.
 */
#include "server/routes/oauth.hpp"

#include <boost/json.hpp>

#include <array>
#include <chrono>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "server/auth/external_accounts.hpp"
#include "server/base/config.hpp"
#include "server/base/crypto.hpp"
#include "server/base/oauth_state_map.hpp"
#include "server/base/outbound_http.hpp"
#include "server/base/web_url.hpp"
#include "server/http/extract.hpp"
#include "server/http/rate_limit.hpp"
#include "server/http/refusal.hpp"
#include "server/routes/outside_calls.hpp"
#include "server/routes/two_factor.hpp"
#include "shared/model/requests.hpp"
#include "shared/model/responses.hpp"

namespace tovik::routes::oauth {
namespace {

// The providers' fixed endpoints (a test build may send their hosts to loopback stand-ins).
constexpr std::string_view google_authorize_url = "https://accounts.google.com/o/oauth2/v2/auth";
// Called by this server itself with the client secret, while the authorize address is only visited
// by the browser.
constexpr std::string_view google_token_url = "https://oauth2.googleapis.com/token";
constexpr std::string_view google_userinfo_url = "https://www.googleapis.com/oauth2/v2/userinfo";
constexpr std::string_view github_authorize_url = "https://github.com/login/oauth/authorize";
constexpr std::string_view github_token_url = "https://github.com/login/oauth/access_token";
constexpr std::string_view github_api_url = "https://api.github.com";
// Serves three ends: the browser is redirected here, the assertion must name it as
// "openid.op_endpoint", and the assertion is posted back here to be confirmed.
constexpr std::string_view steam_openid_url = "https://steamcommunity.com/openid/login";
// Ends in a slash, so whatever follows it in a claimed id has to be the numeric Steam id and
// nothing else.
constexpr std::string_view steam_claimed_id_prefix = "https://steamcommunity.com/openid/id/";
constexpr std::string_view steam_profiles_url = "https://api.steampowered.com/ISteamUser/GetPlayerSummaries/v0002/";
constexpr std::string_view openid_ns = "http://specs.openid.net/auth/2.0";
// Tells the OpenID provider to fill in the identity itself, since nobody knows who is signing in
// until Steam answers.
constexpr std::string_view openid_identifier_select = "http://specs.openid.net/auth/2.0/identifier_select";
// Taken when OAUTH_REDIRECT_BASE gives no value. Callback paths are appended starting with
// "/auth", so a base carries the API prefix but no trailing slash.
constexpr std::string_view default_redirect_base = "http://localhost:3001/api/v1";
constexpr std::string_view desktop_hand_over_link = "tovik://sign-in";

// An entry whose age equals its lifetime already counts as expired, for pending starts and for
// results alike.
constexpr auto pending_lifetime = PendingSignIns::lifetime;
constexpr auto result_lifetime = FinishedSignIns::lifetime;

// Shown both when the assertion fails the local checks and when Steam does not confirm it, so the
// page does not tell the two apart.
constexpr std::string_view steam_invalid = "Steam authentication invalid";

// Puts all three texts into the markup unchanged. Escaping is the caller's duty: error_html
// escapes its message, while desktop_hand_over_page passes a ready-made link element, which
// escaping here would show as plain text.
std::string page_html(std::string_view colour, std::string_view heading, std::string_view message) {
  std::string page = "<!DOCTYPE html><html><head><title>Tovik</title></head>\n";
  page += "<body style=\"background:#0a0a0f;color:";
  page += colour;
  page += ";font-family:'Courier New',monospace;display:flex;align-items:center;justify-content:center;"
          "height:100vh;margin:0;\">\n";
  page += "<div style=\"text-align:center;\">\n";
  page += "<h2 style=\"font-weight:normal;\">";
  page += heading;
  page += "</h2>\n<p style=\"color:#8a8a9a;\">";
  page += message;
  page += "</p>\n</div></body></html>";
  return page;
}

// Reads each input character once, so the "&" of a replacement is not escaped again: "a&b<"
// becomes "a&amp;b&lt;". Both kinds of quote are covered because desktop_hand_over_page puts the
// result inside attribute values.
std::string escape_html(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#x27;"; break;
      default: out += c;
    }
  }
  return out;
}

http::Response html_page(std::string body) {
  http::Response response{200, {}, std::move(body)};
  response.headers.add("content-type", "text/html; charset=utf-8");
  return response;
}

// The status is 200 even for a failure. A caller that needs another one sets it afterwards, as
// too_many_starts does with 503.
http::Response error_page(std::string_view message) { return html_page(error_html(message)); }

// The client address's turn for the provider calls of a callback, or the page that says to retry.
std::expected<OutsideCalls::Turn, http::Response> provider_turn(const AppState& state, const http::Request& request) {
  // The turn passes to the caller, and each callback keeps it in a local variable until hand_over
  // has returned, so the provider calls run while it is held.
  auto turn = begin_outside_call(state, OutsideCall::sign_in, get_client_ip(request, state.trust_proxy));
  if (turn) return std::move(*turn);
  http::Response busy = error_page(turn.error().text);
  http::mark_refused(busy, turn.error());
  return std::unexpected(std::move(busy));
}

// Every byte but ASCII letters, digits and "-._~" as "%XX".
std::string percent_encode(std::string_view text) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : text) {
    // A plain char may be signed, and shifting a negative value would index outside the digits. As
    // unsigned, the byte 0xE9 gives 14 and 9, hence "%E9".
    const auto c = static_cast<unsigned char>(ch);
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                            c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += ch;
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

// Both halves of a sign-in build on this value: Google compares the redirect address of the token
// exchange with that of the authorize request, and steam_id_of compares the return address. A
// change between start and callback makes sign-ins under way fail.
std::string redirect_base() { return env_text("OAUTH_REDIRECT_BASE").value_or(std::string(default_redirect_base)); }

// Used both to send the browser to Steam and to check "openid.return_to" on the way back. The
// comparison is byte for byte, so both sides have to go through this function.
std::string steam_return_address(std::string_view base, std::string_view state) {
  return std::string(base) + "/auth/oauth/steam/callback?state=" + percent_encode(state);
}

// The view is given its length explicitly, so zero bytes among the random or digest bytes do not
// cut it short.
std::string base64url_of(std::span<const unsigned char> bytes) {
  return crypto::base64url_encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// 32 random bytes in URL-safe Base64 without padding (43 characters): PKCE verifiers and hand-over
// codes alike.
std::string random_token() {
  std::array<unsigned char, 32> bytes{};
  crypto::random_bytes(bytes);
  return base64url_of(bytes);
}

// The S256 challenge of a verifier: URL-safe Base64 without padding of its SHA-256 digest.
std::string challenge_of(std::string_view verifier) {
  // Works in both directions: oauth_start derives the challenge Google gets from the server's own
  // verifier, and oauth_exchange recomputes the client's challenge from the verifier it presents.
  const auto digest = crypto::sha256(verifier);
  return base64url_of(digest);
}

// Checks the form only. A SHA-256 digest has 256 bits, and at 6 bits a character that takes 43
// characters without padding, the form challenge_of produces. Any other length could never match
// at the exchange.
bool is_challenge(std::string_view text) {
  if (text.size() != 43) return false;
  for (const char c : text) {
    const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                         c == '_';
    if (!allowed) return false;
  }
  return true;
}

// Takes the state's pending entry out, whatever follows, and gives it.
std::expected<PendingSignIn, std::string> validate_oauth_state(const AppState& state, std::string_view sign_in_state) {
  // Taking comes before the age check, so an expired entry is removed as well and a second
  // callback with the same state finds nothing.
  auto entry = state.oauth_pending->take(sign_in_state);
  if (!entry) return std::unexpected(std::string("Invalid OAuth state — please restart authentication"));
  // The age is checked here because cleanup_expired_oauth runs only on starts and exchanges, so an
  // old entry may still be in the map. The monotonic clock keeps changes of the wall clock out of
  // the sum.
  if (state.clock.monotonic() - entry->created_at >= pending_lifetime) {
    return std::unexpected(std::string("OAuth session expired — please try again"));
  }
  return std::move(entry->value);
}

// ---- Outside calls ----

struct Fetched {
  long status = 0;
  std::string reason;
  boost::json::value body;
};

struct FailureTexts {
  std::string_view transport;  // followed by the transport's text
  std::string_view not_json;   // followed by the parser's text
};

// Folds a failed call and a body that broke off into one text behind the caller's prefix. The HTTP
// status is not judged: a caller that cares looks at it itself, as github_identity does.
std::expected<OutboundResponse, std::string> send(const AppState& state, const OutboundRequest& request,
                                                  std::string_view transport_failure) {
  auto answer = state.http_client->send(request);
  if (!answer) return std::unexpected(std::string(transport_failure) + answer.error().message);
  // A cut-off body could otherwise reach the parser and be reported as bad JSON instead of as a
  // transport failure.
  if (answer->body_outcome != BodyOutcome::complete) {
    return std::unexpected(std::string(transport_failure) + answer->body_error);
  }
  return std::move(*answer);
}

std::expected<boost::json::value, std::string> parse_json(const OutboundResponse& answer, std::string_view not_json) {
  // The overload with an error code reports malformed JSON through it instead of throwing, so
  // every failure here leaves as an expected value.
  boost::system::error_code ec;
  auto value = boost::json::parse(answer.body, ec);
  if (ec) return std::unexpected(std::string(not_json) + ec.message());
  return value;
}

OutboundRequest get_request(std::string url, std::string_view bearer) {
  OutboundRequest request;
  request.url = std::move(url);
  request.headers.push_back({"Authorization", "Bearer " + std::string(bearer)});
  return request;
}

// The body has to be form-encoded already; only the header that announces it is added here.
OutboundRequest form_post(std::string url, std::string body) {
  OutboundRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
  request.body = std::move(body);
  return request;
}

// The code exchange of both OAuth providers: the answer's status is not looked at, only its
// "access_token".
std::expected<std::string, std::string> exchange_code(const AppState& state, OutboundRequest request) {
  auto answer = send(state, request, "Token exchange failed: ");
  if (!answer) return std::unexpected(std::move(answer.error()));
  auto body = parse_json(*answer, "Invalid token response: ");
  if (!body) return std::unexpected(std::move(body.error()));
  // An error answer from the provider is usually a JSON object without this key, so it ends in the
  // "No access token" text. A body that is not an object takes the same way through the null
  // pointer.
  const auto* token = body->is_object() ? body->as_object().if_contains("access_token") : nullptr;
  if (token == nullptr || !token->is_string()) return std::unexpected(std::string("No access token in response"));
  return std::string(token->as_string());
}

// A missing key, a JSON null and a value of another type all give nullopt, so callers need a
// single fallback. An empty string is still a value and does not trigger it.
std::optional<std::string> text_at(const boost::json::object& object, std::string_view key) {
  const auto* value = object.if_contains(key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return std::string(value->as_string());
}

// Lets the callers look up keys without a type check: a body such as "[]" behaves like an object
// with no keys and fails at the first required field. The result refers into the value passed in,
// which must therefore outlive it.
const boost::json::object& as_object_or_empty(const boost::json::value& value) {
  static const boost::json::object empty;
  return value.is_object() ? value.as_object() : empty;
}

// ---- Providers ----

std::expected<auth::ExternalIdentity, std::string> google_identity(const AppState& state, const std::string& code,
                                                                   const std::string& verifier) {
  const std::string base = redirect_base();
  const auto client_id = env_text("GOOGLE_CLIENT_ID");
  const auto client_secret = env_text("GOOGLE_CLIENT_SECRET");
  // Settled before the code is sent anywhere, so a missing setting costs no provider call.
  if (!client_id || !client_secret) return std::unexpected(std::string("Google OAuth not configured"));

  // The redirect address has to repeat the one google_address sent, and the verifier has to be the
  // one whose challenge went with it. Google refuses the code if either differs.
  auto token = exchange_code(
      state, form_post(std::string(google_token_url),
                       form_urlencoded({{"code", code},
                                        {"client_id", *client_id},
                                        {"client_secret", *client_secret},
                                        {"redirect_uri", base + "/auth/oauth/google/callback"},
                                        {"grant_type", "authorization_code"},
                                        {"code_verifier", verifier}})));
  if (!token) return std::unexpected(std::move(token.error()));
  auto answer = send(state, get_request(std::string(google_userinfo_url), *token), "Failed to get user info: ");
  if (!answer) return std::unexpected(std::move(answer.error()));
  auto info = parse_json(*answer, "Invalid user info: ");
  if (!info) return std::unexpected(std::move(info.error()));
  const auto& profile = as_object_or_empty(*info);

  // Accepted only as a JSON string here, unlike GitHub's id, which is a number.
  auto id = text_at(profile, "id");
  if (!id) return std::unexpected(std::string("No user ID from Google"));
  auth::ExternalIdentity identity;
  identity.provider = "google";
  identity.provider_id = std::move(*id);
  identity.display_name = text_at(profile, "name").value_or("User");
  identity.email = text_at(profile, "email");
  // Only a literal JSON true counts. A missing key or the text "true" leaves the address
  // unverified.
  const auto* verified = profile.if_contains("verified_email");
  identity.email_verified = verified != nullptr && verified->is_bool() && verified->as_bool();
  identity.avatar = text_at(profile, "picture");
  // Takes the part before the first "@". Without an "@", find gives npos and substr keeps the
  // whole text; without an address the base is "user".
  identity.username_base = identity.email ? identity.email->substr(0, identity.email->find('@')) : "user";
  return identity;
}

// GitHub's API turns away requests that carry no User-Agent, so both calls to it are built here.
OutboundRequest github_api_request(std::string_view path, std::string_view token) {
  OutboundRequest request = get_request(std::string(github_api_url) + std::string(path), token);
  request.headers.push_back({"User-Agent", "Tovik"});
  return request;
}

// Whether "/user/emails" vouches for the address, or the primary verified address when the profile
// showed none. A failing call vouches for nothing.
void apply_github_emails(const AppState& state, std::string_view token, auth::ExternalIdentity& identity) {
  // Goes to the client directly instead of through send because no failure text is needed: the
  // sign-in goes on and the identity keeps what the profile gave.
  auto answer = state.http_client->send(github_api_request("/user/emails", token));
  if (!answer || answer->body_outcome != BodyOutcome::complete) return;
  boost::system::error_code ec;
  const auto list = boost::json::parse(answer->body, ec);
  if (ec || !list.is_array()) return;
  const auto is_true = [](const boost::json::object& entry, std::string_view key) {
    const auto* value = entry.if_contains(key);
    return value != nullptr && value->is_bool() && value->as_bool();
  };
  // Folds ASCII letters only, whatever the locale, so addresses that differ just in case count as
  // the same one.
  const auto ascii_lower = [](std::string text) {
    for (char& c : text) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    return text;
  };
  for (const auto& item : list.as_array()) {
    if (!item.is_object()) continue;
    const auto& entry = item.as_object();
    // The branch depends on whether the profile showed an address. If it did, only a verified
    // entry for that same address helps, and another verified address in the list changes nothing.
    // If it did not, the entry must be both primary and verified.
    if (identity.email) {
      const auto address = text_at(entry, "email");
      if (address && ascii_lower(*address) == ascii_lower(*identity.email) && is_true(entry, "verified")) {
        identity.email_verified = true;
        return;
      }
    } else if (is_true(entry, "primary") && is_true(entry, "verified")) {
      identity.email = text_at(entry, "email");
      identity.email_verified = true;
      return;
    }
  }
}

std::expected<auth::ExternalIdentity, std::string> github_identity(const AppState& state, const std::string& code) {
  const auto client_id = env_text("GITHUB_CLIENT_ID");
  const auto client_secret = env_text("GITHUB_CLIENT_SECRET");
  if (!client_id || !client_secret) return std::unexpected(std::string("GitHub OAuth not configured"));

  OutboundRequest exchange = form_post(
      std::string(github_token_url),
      form_urlencoded({{"client_id", *client_id}, {"client_secret", *client_secret}, {"code", code}}));
  // Without this header GitHub answers the exchange form-encoded, and parse_json would reject
  // that.
  exchange.headers.push_back({"Accept", "application/json"});
  auto token = exchange_code(state, std::move(exchange));
  if (!token) return std::unexpected(std::move(token.error()));

  auto answer = send(state, github_api_request("/user", *token), "Failed to get user info: ");
  if (!answer) return std::unexpected(std::move(answer.error()));
  // GitHub's error answers are JSON too, so without this check a refused token would be reported
  // as a missing user id.
  if (!answer->success()) {
    return std::unexpected("GitHub user info request failed: " + std::to_string(answer->status) + " " +
                           std::string(reason_phrase(answer->status)));
  }
  auto info = parse_json(*answer, "Invalid user info: ");
  if (!info) return std::unexpected(std::move(info.error()));
  const auto& profile = as_object_or_empty(*info);

  const auto* id = profile.if_contains("id");
  // Boost.JSON stores a whole number as int64 when it fits and as uint64 only above that range, so
  // both kinds are accepted. Negative numbers, fractions and strings are refused.
  const bool id_ok = id != nullptr && ((id->is_int64() && id->as_int64() >= 0) || id->is_uint64());
  if (!id_ok) return std::unexpected(std::string("No user ID from GitHub"));
  auth::ExternalIdentity identity;
  identity.provider = "github";
  identity.provider_id = id->is_uint64() ? std::to_string(id->as_uint64()) : std::to_string(id->as_int64());
  identity.username_base = text_at(profile, "login").value_or("user");
  // Falls back in steps: a profile without a name shows the login, and one without either shows
  // "user".
  identity.display_name = text_at(profile, "name").value_or(identity.username_base);
  identity.avatar = text_at(profile, "avatar_url");
  identity.email = text_at(profile, "email");
  // Has to follow the assignment of identity.email, because apply_github_emails chooses its branch
  // by whether an address is present.
  apply_github_emails(state, *token, identity);
  return identity;
}

// A missing parameter and an empty one look the same to the caller. The view points into the map,
// so it holds only while that entry is neither changed nor removed.
std::string_view value_or_empty(const std::map<std::string, std::string>& params, const std::string& key) {
  const auto found = params.find(key);
  return found == params.end() ? std::string_view() : std::string_view(found->second);
}

// Compares whole names, so "return_to_x" does not pass for "return_to". For
// "op_endpoint,return_to" the first piece differs, the comma at index 11 makes the loop drop 12
// characters, and the rest matches.
bool lists_field(std::string_view signed_fields, std::string_view field) {
  while (!signed_fields.empty()) {
    const auto comma = signed_fields.find(',');
    if (signed_fields.substr(0, comma) == field) return true;
    // Without a comma, substr has already compared the whole remainder, so this was the last
    // piece.
    if (comma == std::string_view::npos) break;
    signed_fields.remove_prefix(comma + 1);
  }
  return false;
}

// The wanted text must fill a line of its own: "is_valid:true" is found in
// "ns:x\r\nis_valid:true\n" but not in "is_valid:trueish". One trailing carriage return is
// dropped, so both line endings work.
bool has_line(std::string_view text, std::string_view wanted) {
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line == wanted) return true;
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return false;
}

// The assertion must come back to our own callback for this state, from Steam's endpoint, name a
// Steam id and be signed over the return address and the claimed id; only then is it worth checking.
std::optional<std::string> steam_id_of(const std::map<std::string, std::string>& params, std::string_view state) {
  // A missing parameter becomes an empty view, which fails the comparisons below like any wrong
  // value and needs no check of its own.
  const std::string_view claimed = value_or_empty(params, "openid.claimed_id");
  const std::string_view signed_fields = value_or_empty(params, "openid.signed");
  if (value_or_empty(params, "openid.return_to") != steam_return_address(redirect_base(), state) ||
      value_or_empty(params, "openid.op_endpoint") != steam_openid_url || !lists_field(signed_fields, "return_to") ||
      !lists_field(signed_fields, "claimed_id") || !claimed.starts_with(steam_claimed_id_prefix)) {
    return std::nullopt;
  }
  // What follows the prefix must be digits to the very end: "123" is accepted, while an empty rest
  // or "123/x" is refused. The id later becomes part of a user name and of the profile lookup.
  const std::string_view digits = claimed.substr(steam_claimed_id_prefix.size());
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  return std::string(digits);
}

// Takes the parameters by value because it changes one of them before posting the set back.
std::expected<auth::ExternalIdentity, std::string> steam_identity(const AppState& state,
                                                                  std::map<std::string, std::string> params,
                                                                  std::string_view sign_in_state) {
  if (!params.contains("openid.claimed_id")) return std::unexpected(std::string("Missing claimed_id"));
  const auto steam_id = steam_id_of(params, sign_in_state);
  if (!steam_id) return std::unexpected(std::string(steam_invalid));

  // OpenID's direct verification wants the assertion returned with the values it came with and
  // only the mode changed. Dropping or rewriting another signed field would make Steam deny it.
  params["openid.mode"] = "check_authentication";
  const std::vector<std::pair<std::string, std::string>> form(params.begin(), params.end());
  auto checked = state.http_client->send(form_post(std::string(steam_openid_url), form_urlencoded(form)));
  if (!checked) return std::unexpected("Steam verification failed: " + checked.error().message);
  if (checked->body_outcome != BodyOutcome::complete) {
    return std::unexpected("Steam verification read failed: " + checked->body_error);
  }
  // Up to here the Steam id rests only on what the browser brought along. This answer comes from
  // Steam directly, so the id is used for the lookup and the identity only after it.
  if (!has_line(checked->body, "is_valid:true")) return std::unexpected(std::string(steam_invalid));

  const auto key = env_text("STEAM_API_KEY");
  if (!key) return std::unexpected(std::string("Steam API key not configured"));
  OutboundRequest lookup;
  lookup.url = std::string(steam_profiles_url) + "?" + form_urlencoded({{"key", *key}, {"steamids", *steam_id}});
  auto answer = send(state, lookup, "Failed to get Steam profile: ");
  if (!answer) return std::unexpected(std::move(answer.error()));
  auto profile = parse_json(*answer, "Invalid Steam profile: ");
  if (!profile) return std::unexpected(std::move(profile.error()));
  const auto& response = as_object_or_empty(*profile);
  // Each level is checked for presence and type before the next is read, so an unexpected shape
  // ends as "No Steam player data" instead of an exception.
  const auto* inner = response.if_contains("response");
  const auto* players = inner != nullptr && inner->is_object() ? inner->as_object().if_contains("players") : nullptr;
  if (players == nullptr || !players->is_array() || players->as_array().empty()) {
    return std::unexpected(std::string("No Steam player data"));
  }
  const auto& player = as_object_or_empty(players->as_array().front());

  // No e-mail address is set, since nothing read from Steam here supplies one. The user name base
  // comes from the id: "123" gives "steam_123".
  auth::ExternalIdentity identity;
  identity.provider = "steam";
  identity.provider_id = *steam_id;
  identity.display_name = text_at(player, "personaname").value_or("Steam User");
  identity.username_base = "steam_" + *steam_id;
  identity.avatar = text_at(player, "avatarfull");
  return identity;
}

// ---- Hand-over ----

// The page that sends the signing browser to the desktop host with the hand-over link, at once and
// through a link should the browser ask first.
std::string desktop_hand_over_page(std::string_view link) {
  // The link stands in two attribute values. Its "&" between code and state turns into "&amp;",
  // which the browser reads back as "&" before following the link.
  const std::string escaped = escape_html(link);
  std::string page = page_html("#00ff9d", "&gt; authentication successful",
                               "<a href=\"" + escaped + "\" style=\"color:#00ff9d;\">Open Tovik</a> to finish signing in, "
                               "then close this tab.");
  const std::string_view head_end = "</head>";
  // page_html writes its own "</head>" ahead of any caller text, so find meets that one first. The
  // delay of 0 makes the browser follow the link as soon as the page loads.
  page.insert(page.find(head_end), "<meta http-equiv=\"refresh\" content=\"0;url=" + escaped + "\">");
  return page;
}

// The finished sign-in waits under a fresh one-time code, which only this browser is given: as a
// "tovik://" link for the desktop host, or in the fragment of the web client's own address (a
// fragment never reaches a server or a log). The client exchanges it with its state and verifier.
http::Response hand_over(const AppState& state, std::string_view sign_in_state, const PendingSignIn& pending,
                         const std::expected<auth::ExternalIdentity, std::string>& identity) {
  // The pending entry is already gone by now, so after any failure here the person has to begin
  // again with a new start.
  if (!identity) return error_page(identity.error());
  auto account = auth::find_or_create_external_user(*state.db, *identity, state.clock.wall());
  if (!account) return error_page(account.error());
  // Made only once the account is known, so a failed sign-in leaves no code behind.
  const std::string code = random_token();
  (void)state.oauth_results->insert(code,
                                    FinishedSignIn{std::string(sign_in_state), pending.client_challenge,
                                                   std::move(account->user.id)},
                                    state.clock.monotonic());  // unbounded: every one follows a kept start
  // The code needs no encoding because URL-safe Base64 uses only characters that percent_encode
  // would leave alone.
  const std::string query = "code=" + code + "&state=" + percent_encode(sign_in_state);
  if (pending.return_kind == SignInReturn::web) {
    // 303 makes the browser fetch the new address with GET. The fragment reads
    // "#sign_in_code=...&state=...", which the web client has to take apart itself.
    http::Response response{303, {}, {}};
    response.headers.add("location", pending.return_origin + "/#sign_in_" + query);
    return response;
  }
  return html_page(desktop_hand_over_page(std::string(desktop_hand_over_link) + "?" + query));
}

// The challenge is read as optional although a start needs it, so that its absence reaches
// oauth_start and is answered with a readable page.
struct StartQuery {
  std::string state;
  std::optional<std::string> challenge;
  std::optional<std::string> return_to;
  static std::expected<StartQuery, std::string> from_query(const http::QueryReader& reader) {
    auto state = reader.text("state");
    if (!state) return std::unexpected(std::move(state.error()));
    auto challenge = reader.optional_text("challenge");
    if (!challenge) return std::unexpected(std::move(challenge.error()));
    auto return_to = reader.optional_text("return_to");
    if (!return_to) return std::unexpected(std::move(return_to.error()));
    return StartQuery{std::move(*state), std::move(*challenge), std::move(*return_to)};
  }
};

// Where the signing browser goes back: the desktop host when no address is named, else the web
// client's origin, which must be one of the server's allowed web origins.
std::optional<PendingSignIn> pending_for(const AppState& state, const StartQuery& query) {
  // An empty result means the return address was refused. Without one named, the entry keeps its
  // default return kind, which hand_over treats as the desktop host.
  PendingSignIn pending;
  pending.client_challenge = query.challenge.value_or("");
  if (!query.return_to) return pending;
  const std::string& origin = *query.return_to;
  const bool web = origin.starts_with("https://") || origin.starts_with("http://");
  // The origin must equal a list entry exactly, so an added slash or another port is refused
  // unless it is listed too. The scheme test comes on top: a list entry that does not begin with
  // one of the two schemes cannot be chosen.
  if (!web || std::ranges::find(state.cors_origins, origin) == state.cors_origins.end()) return std::nullopt;
  pending.return_kind = SignInReturn::web;
  pending.return_origin = origin;
  return pending;
}

// Both fields are optional so that open_callback can name the missing one on a page. A person who
// declines at the provider comes back without a code, for example.
struct CallbackQuery {
  std::optional<std::string> code;
  std::optional<std::string> state;
  static std::expected<CallbackQuery, std::string> from_query(const http::QueryReader& reader) {
    auto code = reader.optional_text("code");
    if (!code) return std::unexpected(std::move(code.error()));
    auto state = reader.optional_text("state");
    if (!state) return std::unexpected(std::move(state.error()));
    return CallbackQuery{std::move(*code), std::move(*state)};
  }
};

// The checks both OAuth callbacks start with; gives the state's pending start.
std::expected<PendingSignIn, http::Response> open_callback(const AppState& state, const CallbackQuery& query) {
  // Checked before the state is touched: a callback without a code leaves the pending start in
  // place until it is used or expires.
  if (!query.code) return std::unexpected(error_page("Missing code parameter"));
  if (!query.state) return std::unexpected(error_page("Missing state parameter"));
  // Despite its name this holds the whole pending entry: the server's verifier, the client's
  // challenge and the way back.
  auto verifier = validate_oauth_state(state, *query.state);
  if (!verifier) return std::unexpected(error_page(verifier.error()));
  return std::move(*verifier);
}

// The scope is written already encoded, with "%20" between its words, so it must not pass through
// percent_encode again.
std::string google_address(std::string_view client_id, std::string_view base, std::string_view sign_in_state,
                           std::string_view challenge) {
  return std::string(google_authorize_url) + "?client_id=" + percent_encode(client_id) +
         "&redirect_uri=" + percent_encode(std::string(base) + "/auth/oauth/google/callback") +
         "&response_type=code&scope=openid%20email%20profile&state=" + percent_encode(sign_in_state) +
         "&code_challenge=" + percent_encode(challenge) + "&code_challenge_method=S256";
}

// Sends no challenge, in step with github_identity, which sends no verifier. Adding one side alone
// would break the exchange.
std::string github_address(std::string_view client_id, std::string_view base, std::string_view sign_in_state) {
  return std::string(github_authorize_url) + "?client_id=" + percent_encode(client_id) +
         "&redirect_uri=" + percent_encode(std::string(base) + "/auth/oauth/github/callback") +
         "&scope=user:email&state=" + percent_encode(sign_in_state);
}

std::string steam_address(std::string_view base, std::string_view sign_in_state) {
  // The realm must cover the return address. Cutting at the first "/api" leaves scheme, host and
  // port of the default base; a base without "/api" is used whole.
  const auto api = base.find("/api");
  const std::string_view realm = api == std::string_view::npos ? base : base.substr(0, api);
  return std::string(steam_openid_url) + "?openid.ns=" + std::string(openid_ns) +
         "&openid.mode=checkid_setup&openid.return_to=" + percent_encode(steam_return_address(base, sign_in_state)) +
         "&openid.realm=" + percent_encode(realm) + "&openid.identity=" + std::string(openid_identifier_select) +
         "&openid.claimed_id=" + std::string(openid_identifier_select);
}

// 307 is a temporary redirect. Each start leads to an address with its own state, so a browser
// must not take one as lasting.
http::Response redirect_to(std::string location) {
  http::Response response{307, {}, {}};
  response.headers.add("location", location);
  return response;
}

}  // namespace

// Escapes the message because it can hold text from a transport or parser error. The heading is
// fixed and already contains its entity, so it goes in as it stands.
std::string error_html(std::string_view message) {
  return page_html("#ff3c50", "&gt; authentication failed", escape_html(message));
}

// Bounds are inclusive: 22 and 256 characters pass, 21 and 257 do not. The characters are those of
// is_challenge, and percent_encode leaves them unchanged, so an accepted state looks the same in
// every address built from it.
bool is_valid_state(std::string_view state) {
  if (state.size() < 22 || state.size() > 256) return false;
  for (const char c : state) {
    const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                         c == '_';
    if (!allowed) return false;
  }
  return true;
}

// Only clears out old entries. Correctness does not rest on it, since both maps' entries have
// their age checked again when they are taken.
void cleanup_expired_oauth(const AppState& state) {
  const auto now = state.clock.monotonic();
  state.oauth_results->remove_expired(now);
  state.oauth_pending->remove_expired(now);
}

namespace {

// The provider's address for a start, or the error page when the provider is unknown or not
// configured.
std::expected<std::string, http::Response> provider_address(std::string_view provider, std::string_view base,
                                                            std::string_view sign_in_state, std::string_view challenge) {
  // The challenge is used for Google alone. Steam's branch needs no client id and cannot fail
  // here; a missing API key shows only in its callback.
  if (provider == "google") {
    const auto client_id = env_text("GOOGLE_CLIENT_ID");
    if (!client_id) return std::unexpected(error_page("Google OAuth not configured"));
    return google_address(*client_id, base, sign_in_state, challenge);
  }
  if (provider == "github") {
    const auto client_id = env_text("GITHUB_CLIENT_ID");
    if (!client_id) return std::unexpected(error_page("GitHub OAuth not configured"));
    return github_address(*client_id, base, sign_in_state);
  }
  if (provider == "steam") return steam_address(base, sign_in_state);
  return std::unexpected(error_page("Unknown provider"));
}

// 503 with the page that says to come back, and when.
http::Response too_many_starts(const PendingSignIns::Full& full) {
  // The owner is the client key given to insert, so this case means one address holds too many
  // starts, and the other that the map as a whole is full.
  http::Response busy = error_page(full.which == PendingSignIns::Full::Which::owner
                                       ? "Too many sign-ins are in progress from this address — please try again later"
                                       : "Too many sign-ins are in progress — please try again later");
  // Replaces the 200 that error_page set, so that the retry header goes out with a matching
  // status.
  busy.status = 503;
  http::set_retry_after(busy, full.retry_after);
  return busy;
}

}  // namespace

http::Response oauth_start(const AppState& state, http::Request& request) {
  const std::string& provider = request.param("provider");
  auto query = http::read_query<StartQuery>(request);
  if (!query) return std::move(query.error());
  // The state becomes the map key and the challenge is compared at the exchange, so both are
  // checked before anything is built from them.
  if (!is_valid_state(query->state)) return error_page("Invalid state parameter — please restart authentication");
  if (!query->challenge || !is_challenge(*query->challenge)) {
    return error_page("Invalid challenge parameter — please restart authentication");
  }
  auto pending = pending_for(state, *query);
  if (!pending) return error_page("Invalid return address — please restart authentication");

  // Nothing is kept for a start that cannot go on.
  pending->verifier = random_token();
  // Two separate proofs run through a sign-in. This verifier is the server's own towards the
  // provider, while the client's challenge waits in the pending entry for oauth_exchange. The
  // address has to be built before the entry is moved into the map.
  auto address = provider_address(provider, redirect_base(), query->state, challenge_of(pending->verifier));
  if (!address) return std::move(address.error());
  // Runs before the insert so that expired starts no longer take up room when the limits are
  // applied.
  cleanup_expired_oauth(state);
  const std::string client = limit_key(get_client_ip(request, state.trust_proxy));
  // The redirect is sent only after the entry is kept; otherwise the provider would send the
  // browser back with a state nobody knows.
  auto kept = state.oauth_pending->insert(query->state, std::move(*pending), state.clock.monotonic(), client);
  if (!kept) return too_many_starts(kept.error());
  return redirect_to(std::move(*address));
}

http::Response google_callback(const AppState& state, http::Request& request) {
  auto query = http::read_query<CallbackQuery>(request);
  if (!query) return std::move(query.error());
  auto pending = open_callback(state, *query);
  if (!pending) return std::move(pending.error());
  // Asked for only after the state proved good, so a callback with an unknown or expired state
  // takes no turn. It stays in scope through google_identity below.
  auto turn = provider_turn(state, request);
  if (!turn) return std::move(turn.error());
  return hand_over(state, *query->state, *pending, google_identity(state, *query->code, pending->verifier));
}

http::Response github_callback(const AppState& state, http::Request& request) {
  auto query = http::read_query<CallbackQuery>(request);
  if (!query) return std::move(query.error());
  auto pending = open_callback(state, *query);
  if (!pending) return std::move(pending.error());
  auto turn = provider_turn(state, request);
  if (!turn) return std::move(turn.error());
  // The entry's verifier is not passed on, since GitHub's address carried no challenge.
  return hand_over(state, *query->state, *pending, github_identity(state, *query->code));
}

http::Response steam_callback(const AppState& state, http::Request& request) {
  std::map<std::string, std::string> params;
  // Keeps every parameter instead of a fixed few, because steam_identity has to post the full
  // assertion back. If a name is repeated, its last value wins.
  for (auto& [name, value] : http::read_query_pairs(request)) params.insert_or_assign(std::move(name), std::move(value));
  const auto found = params.find("state");
  if (found == params.end()) return error_page("Missing state parameter");
  // Copied out because the map is moved into steam_identity below, while the state is still needed
  // there and in hand_over.
  const std::string sign_in_state = found->second;
  auto pending = validate_oauth_state(state, sign_in_state);
  if (!pending) return error_page(pending.error());
  auto turn = provider_turn(state, request);
  if (!turn) return std::move(turn.error());
  return hand_over(state, sign_in_state, *pending, steam_identity(state, std::move(params), sign_in_state));
}

http::Response oauth_exchange(const AppState& state, http::Request& request) {
  auto body = http::read_json_body<model::OAuthExchangeRequest>(request);
  if (!body) return std::move(body.error());
  cleanup_expired_oauth(state);

  // Taken out at its first presentation, whatever follows: a code is tried once.
  auto entry = state.oauth_results->take(body->code);
  // Cleanup has just run, yet the age is tested again on the entry itself, so the result does not
  // depend on when old entries are removed. At exactly the lifetime the code no longer works.
  const bool live = entry && state.clock.monotonic() - entry->created_at < result_lifetime;
  // The entry is read only when it is live, thanks to the order of the tests. State and verifier
  // must both belong to the client that began the sign-in, so a code alone is not enough. Each
  // failure gives the same answer, and the comparisons take no less time for an early mismatch.
  if (!live || !crypto::constant_time_equal(entry->value.state, body->state) ||
      !crypto::constant_time_equal(entry->value.client_challenge, challenge_of(body->verifier))) {
    return http::json_error(400, "Invalid or expired sign-in code");
  }

  // An account with its second factor on takes the same second step as after a password.
  if (auto second_step = two_factor::second_step_if_required(state, entry->value.user_id)) {
    return std::move(*second_step);
  }
  // Reached only when no second step is asked for, so the order of these two calls is what keeps
  // the second factor in force.
  return two_factor::signed_in(state, entry->value.user_id);
}

namespace {

// The callbacks are marked as running outside because they wait for provider calls; the start and
// the exchange make none. The sign-in limit applies to every row.
const http::Route rows[] = {
    {.route = model::route("auth.oauthExchange"), .open = &oauth_exchange, .sign_in_limit = true},
    {.route = model::route("auth.oauthGoogleCallback"),
     .open = &google_callback, .sign_in_limit = true, .runs = http::Runs::outside},
    {.route = model::route("auth.oauthGithubCallback"),
     .open = &github_callback, .sign_in_limit = true, .runs = http::Runs::outside},
    {.route = model::route("auth.oauthSteamCallback"),
     .open = &steam_callback, .sign_in_limit = true, .runs = http::Runs::outside},
    {.route = model::route("auth.oauthStart"), .open = &oauth_start, .sign_in_limit = true},
};

}  // namespace

// The span points at an array with static storage, so it stays valid for the life of the program.
std::span<const http::Route> routes() { return rows; }

}  // namespace tovik::routes::oauth
