#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "shared/time.hpp"

namespace tovik::auth {

inline constexpr std::string_view token_issuer = "tovik-server";
inline constexpr std::string_view token_audience = "tovik-app";
inline constexpr std::int64_t token_lifetime_seconds = 14 * 24 * 60 * 60;
// A token is still accepted this long after its "exp".
inline constexpr std::int64_t token_expiry_leeway_seconds = 60;

// The claim set of an access token, written as JSON in member order.
struct Claims {
  std::string sub;       // user id
  std::string username;
  std::uint64_t exp = 0;  // expiry, Unix seconds
  std::int64_t tv = 0;    // token version at minting; 0 when the token carries none
  std::optional<std::string> iss;  // left out of the JSON when absent
  std::optional<std::string> aud;
};

struct TokenError {
  std::string message;
};

// Refusal of validate_token; deliberately says nothing about the reason.
struct InvalidToken {};

// The compact HS256 token of a claim set given as its JSON text: the header {"typ":"JWT","alg":"HS256"},
// the claims and the HMAC-SHA256 signature under the secret's bytes, each in unpadded base64url,
// joined by ".". Also signs the media server's tokens.
std::string sign_hs256(std::string_view secret, std::string_view claims_json);

// Signs any claim set as a compact HS256 token; create_token fills the claims it mints.
std::expected<std::string, TokenError> sign_token(std::string_view secret, const Claims& claims);

// Mints a token for the user, valid for 14 days from `now`, carrying the given token version.
std::expected<std::string, TokenError> create_token(std::string_view secret, std::string_view user_id,
                                                    std::string_view username, std::int64_t token_version,
                                                    Timestamp now);

// Checks algorithm (HS256 only), signature, claim shapes, expiry at `now` (60 s leeway), issuer and
// audience. Does not consult the token version; that is the caller's check.
std::expected<Claims, InvalidToken> validate_token(std::string_view secret, std::string_view token, Timestamp now);

// Whether the claims' "exp" lies more than the leeway before `now` (Unix seconds).
bool is_expired(const Claims& claims, std::uint64_t now);

}  // namespace tovik::auth
