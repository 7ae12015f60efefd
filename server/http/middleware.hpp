#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "server/http/message.hpp"

namespace tovik::http {

// Sets the five security headers, replacing whatever an inner layer set.
void apply_security_headers(Response& response);

// Cross-origin policy over a fixed list of allowed origins, compared byte for byte.
//
//   auto cors = CorsPolicy::create(origins, "/api/v1/auth/refresh");
//   if (request.method == Method::options) return cors->preflight(request);
//   cors->apply(request, response);
//
// Credentials (the browser's cookies) are accepted from an allowed origin on one path only, the
// path the session cookie is scoped to: a page on another origin may renew its session and sign out,
// and no other route ever answers a request that carries cookies.
class CorsPolicy {
 public:
  static constexpr std::string_view allow_methods = "GET,POST,PUT,PATCH,DELETE,OPTIONS";
  static constexpr std::string_view allow_headers =
      "authorization,content-type,ehbp-encapsulated-key,x-tinfoil-enclave-url";
  // The attested-AI relay's nonce, and the wait a rate limit names (a page on another origin reads
  // only the headers listed here).
  static constexpr std::string_view expose_headers = "ehbp-response-nonce,retry-after";
  static constexpr std::string_view vary = "origin, access-control-request-method, access-control-request-headers";

  // Refuses an origin that cannot be a header value, and the wildcard. `credentials_path` (the whole
  // request path, prefix included) is the one path whose answers allow credentials; none when empty.
  static std::expected<CorsPolicy, std::string> create(std::vector<std::string> origins,
                                                       std::string credentials_path = {});

  bool allows(std::string_view origin) const;
  // The answer to any OPTIONS request.
  Response preflight(const Request& request) const;
  // Headers added to every other response.
  void apply(const Request& request, Response& response) const;

 private:
  CorsPolicy(std::vector<std::string> origins, std::string credentials_path)
      : origins_(std::move(origins)), credentials_path_(std::move(credentials_path)) {}
  const std::string* allowed_origin(const Request& request) const;
  // The allow-origin header for an allowed origin, and on the credentials path the allow-credentials one.
  void allow(const Request& request, const std::string& origin, Response& response) const;

  std::vector<std::string> origins_;
  std::string credentials_path_;
};

}  // namespace tovik::http
