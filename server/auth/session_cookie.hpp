#pragma once

// The browser session cookie: a copy of the access token that a browser tab keeps across reloads and
// shares with its other tabs, without any script of the page ever reading it.
//
//   if (auto token = auth::session_cookie(request)) ...               // "tovik_session" of Cookie
//   return auth::with_session_cookie(http::json_response(200, answer), token);   // every token handed out
//   response.headers.add("set-cookie", auth::cleared_session_cookie_header());   // sign-out
//
// Every answer that hands out a token stores it (sign-up, sign-in, second step, external sign-in,
// password change, second factor on or off, refresh), so the cookie never holds a token an answer
// has made stale. Only the refresh route reads it: the cookie's path is that route, it is HttpOnly (no
// script reads it), SameSite=Strict (no other site's page makes the browser send it) and Secure
// (sent only over HTTPS, and over plain HTTP only to localhost and 127.0.0.1, which browsers treat
// as secure). It lives as long as the token in it; every other route reads the bearer header only.

#include <optional>
#include <string>
#include <string_view>

#include "server/http/message.hpp"

namespace tovik::auth {

inline constexpr std::string_view session_cookie_name = "tovik_session";
inline constexpr std::string_view session_cookie_path = "/api/v1/auth/refresh";

// The value of the session cookie in the request's Cookie headers; none when absent or empty.
std::optional<std::string> session_cookie(const http::Request& request);

// The Set-Cookie value that stores `token` for the token's lifetime (14 days).
std::string session_cookie_header(std::string_view token);

// `answer` with the Set-Cookie header that stores `token`.
http::Response with_session_cookie(http::Response answer, std::string_view token);

// The Set-Cookie value that removes the cookie.
std::string cleared_session_cookie_header();

}  // namespace tovik::auth
