/*
 * Writes the security and cross-origin headers onto answers. The origin list is checked once in
 * create; preflight and apply then both look up the request's Origin through allowed_origin and
 * let allow write the headers that depend on it. An origin outside the list gets no error here:
 * the answer lacks the allow-origin header, and the browser keeps it from the page.
 */
#include "server/http/middleware.hpp"

#include <algorithm>

namespace tovik::http {

void apply_security_headers(Response& response) {
  response.headers.set("permissions-policy", "camera=(), microphone=(), geolocation=()");
  response.headers.set("referrer-policy", "strict-origin-when-cross-origin");
  response.headers.set("x-frame-options", "DENY");
  response.headers.set("x-content-type-options", "nosniff");
  // The max-age is two years in seconds: 730 days of 86400 make 63072000.
  response.headers.set("strict-transport-security", "max-age=63072000; includeSubDomains; preload");
}

namespace {

bool valid_header_value(std::string_view text) {
  return std::none_of(text.begin(), text.end(), [](char c) {
    // Where plain char is signed, bytes from 0x80 up would be negative and count as control bytes
    // without this cast.
    auto byte = static_cast<unsigned char>(c);
    return (byte < 32 && byte != '\t') || byte == 127;
  });
}

}  // namespace

std::expected<CorsPolicy, std::string> CorsPolicy::create(std::vector<std::string> origins,
                                                         std::string credentials_path) {
  // One bad entry refuses the whole list; an empty list passes and allows no origin.
  for (const auto& origin : origins) {
    if (!valid_header_value(origin)) return std::unexpected("Invalid origin in allowlist/CORS_ORIGIN");
    if (origin == "*") {
      return std::unexpected("Wildcard origin (`*`) cannot be used in the list of allowed origins");
    }
  }
  return CorsPolicy(std::move(origins), std::move(credentials_path));
}

bool CorsPolicy::allows(std::string_view origin) const {
  return std::find(origins_.begin(), origins_.end(), origin) != origins_.end();
}

// The result points into the request's headers and is null both for a missing Origin and for one
// not allowed.
const std::string* CorsPolicy::allowed_origin(const Request& request) const {
  const std::string* origin = request.headers.find("origin");
  return origin != nullptr && allows(*origin) ? origin : nullptr;
}

void CorsPolicy::allow(const Request& request, const std::string& origin, Response& response) const {
  response.headers.set("access-control-allow-origin", origin);
  // Without the empty test, a policy that has no credentials path would match a request with an
  // empty path. The comparison is exact, so a trailing slash already fails it.
  if (!credentials_path_.empty() && request.path == credentials_path_) {
    response.headers.set("access-control-allow-credentials", "true");
  }
}

Response CorsPolicy::preflight(const Request& request) const {
  Response response = empty(200);
  if (const std::string* origin = allowed_origin(request)) allow(request, *origin, response);
  // Sent for refused origins too, because the answer depends on Origin and a cache must not reuse
  // it for another one.
  response.headers.add("vary", vary);
  response.headers.add("access-control-allow-methods", allow_methods);
  response.headers.add("access-control-allow-headers", allow_headers);
  return response;
}

void CorsPolicy::apply(const Request& request, Response& response) const {
  if (const std::string* origin = allowed_origin(request)) allow(request, *origin, response);
  // Adding keeps a Vary field the handler has set, whereas the expose list below replaces any
  // earlier one.
  response.headers.add("vary", vary);
  response.headers.set("access-control-expose-headers", expose_headers);
}

}  // namespace tovik::http
