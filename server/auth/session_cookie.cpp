/*
 * Reads the session cookie out of a request's Cookie headers and writes the Set-Cookie values that
 * store or clear it. Both written forms come from one formatter, so name, path and flags always
 * agree.
 */
#include "server/auth/session_cookie.hpp"

#include <fmt/core.h>

#include "server/auth/jwt.hpp"

namespace tovik::auth {
namespace {

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The value of `name` among the "a=b; c=d" pairs of one Cookie header.
std::optional<std::string_view> cookie_in(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    const auto semicolon = header.find(';');
    const std::string_view pair = trimmed(header.substr(0, semicolon));
    // After the last pair the rest becomes empty, which ends the loop.
    header = semicolon == std::string_view::npos ? std::string_view() : header.substr(semicolon + 1);
    const auto equals = pair.find('=');
    // Splitting at the first equals sign keeps later ones in the value: "a=b=c" is name a, value
    // b=c. A pair without one is skipped.
    if (equals != std::string_view::npos && trimmed(pair.substr(0, equals)) == name) {
      return trimmed(pair.substr(equals + 1));
    }
  }
  return std::nullopt;
}

std::string cookie_header(std::string_view value, std::int64_t max_age) {
  return fmt::format("{}={}; Path={}; Max-Age={}; HttpOnly; Secure; SameSite=Strict", session_cookie_name, value,
                     session_cookie_path, max_age);
}

}  // namespace

std::optional<std::string> session_cookie(const http::Request& request) {
  for (const auto& field : request.headers.fields()) {
    // The comparison is exact, so it finds only names held in lower case.
    if (field.name != "cookie") continue;
    if (auto value = cookie_in(field.value, session_cookie_name); value && !value->empty()) return std::string(*value);
  }
  return std::nullopt;
}

std::string session_cookie_header(std::string_view token) { return cookie_header(token, token_lifetime_seconds); }

http::Response with_session_cookie(http::Response answer, std::string_view token) {
  answer.headers.add("set-cookie", session_cookie_header(token));
  return answer;
}

// A Max-Age of 0 makes the browser drop the cookie, which it matches by name and path.
std::string cleared_session_cookie_header() { return cookie_header("", 0); }

}  // namespace tovik::auth
