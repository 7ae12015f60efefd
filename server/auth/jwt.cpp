/*
 * Mints and checks compact HS256 tokens. Minting goes from create_token through claims_json to
 * sign_hs256, which signs the header and claims in their encoded form. validate_token goes the
 * other way: it splits the text at its dots, checks header and signature, and only then decodes
 * and reads the claims, so a claim set is parsed only under a matching signature. Its refusals all
 * look alike to the caller. Apart from one cached header segment, the functions share no state.
 */
#include "server/auth/jwt.hpp"

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <array>
#include <chrono>
#include <limits>

#include "server/base/clock.hpp"
#include "server/base/crypto.hpp"

namespace tovik::auth {
namespace {

namespace json = boost::json;

constexpr std::string_view token_header = R"({"typ":"JWT","alg":"HS256"})";

// Instants before 1970 become 0, since a negative count cast to unsigned would turn into a time in
// the far future.
std::uint64_t unix_time(Timestamp instant) {
  const std::int64_t seconds = unix_seconds(instant);
  return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

// Room on the stack for the parse of a header or claim set; a larger one takes the heap as well.
using ParseBuffer = std::array<unsigned char, 2048>;

// The object, its storage in `buffer` (so it must not outlive it), or nothing.
std::optional<json::object> parse_object(std::string_view text, json::monotonic_resource& buffer) {
  json::error_code ec;
  json::value value = json::parse(text, ec, &buffer);
  if (ec || !value.is_object()) return std::nullopt;
  // The move keeps the object on `buffer`, so callers declare the buffer first and copy out what
  // they want to keep.
  return std::move(value.as_object());
}

// The header every token minted here carries, as it stands in the token.
const std::string& minted_header_segment() {
  static const std::string segment = crypto::base64url_encode(token_header);
  return segment;
}

bool header_names_hs256(std::string_view segment) {
  // Tokens from sign_hs256 match here without decoding or parsing. A header with other spacing,
  // key order or extra fields takes the longer way, which asks only that "alg" be "HS256".
  if (segment == minted_header_segment()) return true;
  const auto header_text = crypto::base64url_decode(segment);
  if (!header_text) return false;
  ParseBuffer room;
  json::monotonic_resource buffer(room.data(), room.size());
  const auto header = parse_object(*header_text, buffer);
  if (!header) return false;
  const json::value* alg = header->if_contains("alg");
  return alg != nullptr && alg->is_string() && alg->get_string() == "HS256";
}

std::optional<std::string> required_text(const json::object& object, std::string_view key) {
  const json::value* v = object.if_contains(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}

std::optional<std::uint64_t> required_unsigned(const json::object& object, std::string_view key) {
  const json::value* v = object.if_contains(key);
  if (v == nullptr) return std::nullopt;
  // Boost.JSON parses an integer as int64 when it fits and as uint64 above that, so both kinds are
  // looked at. 1700000000 arrives as int64; -1, 1.5 and the string "5" are refused.
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
  return std::nullopt;
}

// nullopt: unreadable; otherwise the value, 0 when the key is absent.
std::optional<std::int64_t> signed_or_zero(const json::object& object, std::string_view key) {
  const json::value* v = object.if_contains(key);
  // Only absence counts as version 0; a null or a fraction is unreadable.
  if (v == nullptr) return 0;
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64() && v->get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return static_cast<std::int64_t>(v->get_uint64());
  }
  return std::nullopt;
}

// Outer nullopt: unreadable; inner nullopt: absent or null.
std::optional<std::optional<std::string>> optional_text(const json::object& object, std::string_view key) {
  const json::value* v = object.if_contains(key);
  if (v == nullptr || v->is_null()) return std::optional<std::string>{};
  if (!v->is_string()) return std::nullopt;
  return std::optional<std::string>(std::string(v->get_string()));
}

// The strings are copied into Claims, so nothing returned points into `room`, which ends with this
// call.
std::optional<Claims> read_claims(std::string_view claims_text) {
  ParseBuffer room;
  json::monotonic_resource buffer(room.data(), room.size());
  const auto object = parse_object(claims_text, buffer);
  if (!object) return std::nullopt;
  auto sub = required_text(*object, "sub");
  auto username = required_text(*object, "username");
  const auto exp = required_unsigned(*object, "exp");
  const auto tv = signed_or_zero(*object, "tv");
  auto iss = optional_text(*object, "iss");
  auto aud = optional_text(*object, "aud");
  // For iss and aud this tests the outer optional: a missing one passes, one of the wrong type
  // fails the whole set.
  if (!sub || !username || !exp || !tv || !iss || !aud) return std::nullopt;
  return Claims{std::move(*sub), std::move(*username), *exp, *tv, std::move(*iss), std::move(*aud)};
}

std::string claims_json(const Claims& claims) {
  json::object object;
  object["sub"] = claims.sub;
  object["username"] = claims.username;
  object["exp"] = claims.exp;
  object["tv"] = claims.tv;
  if (claims.iss) object["iss"] = *claims.iss;
  if (claims.aud) object["aud"] = *claims.aud;
  return json::serialize(object);
}

// An absent claim passes; one that is present must match exactly.
bool issuer_and_audience_match(const Claims& claims) {
  return (!claims.iss || *claims.iss == token_issuer) && (!claims.aud || *claims.aud == token_audience);
}

}  // namespace

bool is_expired(const Claims& claims, std::uint64_t now) {
  const auto leeway = static_cast<std::uint64_t>(token_expiry_leeway_seconds);
  // The first test keeps the unsigned subtraction from wrapping when `now` is below 60. With exp
  // 1000 a token holds up to and including 1060 (1000 < 1000 is false) and is expired at 1061.
  return now > leeway && claims.exp < now - leeway;
}

std::string sign_hs256(std::string_view secret, std::string_view claims_json) {
  std::string token = crypto::base64url_encode(token_header);
  token += '.';
  token += crypto::base64url_encode(claims_json);
  // Taken over "header.claims" before the second dot is added; validate_token computes its HMAC
  // over the same stretch of text.
  const auto signature = crypto::hmac_sha256(secret, token);
  token += '.';
  token += crypto::base64url_encode(crypto::as_string_view(signature));
  return token;
}

std::expected<std::string, TokenError> sign_token(std::string_view secret, const Claims& claims) {
  return sign_hs256(secret, claims_json(claims));
}

std::expected<std::string, TokenError> create_token(std::string_view secret, std::string_view user_id,
                                                    std::string_view username, std::int64_t token_version,
                                                    Timestamp now) {
  // The 14 days are 1209600 s, so a token made at 1700000000 carries exp 1701209600.
  Claims claims{
      .sub = std::string(user_id),
      .username = std::string(username),
      .exp = unix_time(now) + static_cast<std::uint64_t>(token_lifetime_seconds),
      .tv = token_version,
      .iss = std::string(token_issuer),
      .aud = std::string(token_audience),
  };
  return sign_token(secret, claims);
}

std::expected<Claims, InvalidToken> validate_token(std::string_view secret, std::string_view token, Timestamp now) {
  const auto first_dot = token.find('.');
  if (first_dot == std::string_view::npos) return std::unexpected(InvalidToken{});
  const auto second_dot = token.find('.', first_dot + 1);
  // Exactly two dots are wanted: "a.b" and "a.b.c.d" are both refused.
  if (second_dot == std::string_view::npos || token.find('.', second_dot + 1) != std::string_view::npos) {
    return std::unexpected(InvalidToken{});
  }
  // The HMAC is computed over the text as received, not over a re-encoding, so a header spelled
  // differently from the minted one can still verify.
  const std::string_view signing_input = token.substr(0, second_dot);
  if (!header_names_hs256(token.substr(0, first_dot))) return std::unexpected(InvalidToken{});

  const auto signature = crypto::base64url_decode(token.substr(second_dot + 1));
  const auto expected_signature = crypto::hmac_sha256(secret, signing_input);
  // A plain == could stop at the first differing byte and so tell by its timing how much of a
  // guessed signature was right.
  if (!signature || !crypto::constant_time_equal(*signature, crypto::as_string_view(expected_signature))) {
    return std::unexpected(InvalidToken{});
  }

  const auto claims_text = crypto::base64url_decode(token.substr(first_dot + 1, second_dot - first_dot - 1));
  if (!claims_text) return std::unexpected(InvalidToken{});
  auto claims = read_claims(*claims_text);
  if (!claims || is_expired(*claims, unix_time(now)) || !issuer_and_audience_match(*claims)) {
    return std::unexpected(InvalidToken{});
  }
  return std::move(*claims);
}

}  // namespace tovik::auth
