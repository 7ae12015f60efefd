/*
 * Turns a request's bearer token into its caller. authenticate takes the token out of the header
 * and hands it to authenticate_token, which validates it first and then compares its version with
 * the user's stored one, so a signed, unexpired token is still refused once that version has
 * changed.
 */
#include "server/auth/middleware.hpp"

#include <algorithm>

#include "server/auth/checked_tokens.hpp"
#include "server/auth/jwt.hpp"
#include "server/auth/remembered_users.hpp"
#include "server/db/pool.hpp"

namespace tovik::auth {
namespace {

constexpr std::string_view bearer_prefix = "Bearer ";

// Bytes from 0x80 up fail whether char is signed or not: read as negative numbers they lie below
// 0x20.
bool is_visible_ascii_or_tab(char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); }

std::unexpected<Refusal> refuse(std::string_view text) {
  return std::unexpected(refusal(Refusal::Kind::unauthorized, std::string(text)));
}

}  // namespace

std::expected<AuthUser, Refusal> authenticate(const AppState& state, const http::Request& request) {
  const std::string* header = request.headers.find("authorization");
  if (header == nullptr || !std::all_of(header->begin(), header->end(), is_visible_ascii_or_tab)) {
    return refuse("Missing authorization header");
  }
  if (!header->starts_with(bearer_prefix)) return refuse("Invalid authorization format");
  return authenticate_token(state, std::string_view(*header).substr(bearer_prefix.size()));
}

std::expected<AuthUser, Refusal> authenticate_token(const AppState& state, std::string_view token) {
  auto claims = state.checked_tokens ? state.checked_tokens->validate(state.jwt_secret, token, state.clock.wall())
                                     : validate_token(state.jwt_secret, token, state.clock.wall());
  if (!claims) return refuse("Invalid or expired token");
  const auto version = stored_token_version(state, claims->sub);
  // An unreadable version is a failure of the server, not a verdict on the token, so it isn't
  // answered as unauthorized.
  if (!version) return std::unexpected(database_failure(version.error().message));
  if (!*version) return refuse("User not found");
  // Any difference refuses the token, whether its version is lower or higher.
  if (**version != claims->tv) return refuse("Token has been revoked. Please log in again.");
  return AuthUser{std::move(claims->sub), std::move(claims->username)};
}

}  // namespace tovik::auth
