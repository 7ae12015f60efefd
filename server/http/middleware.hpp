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
class CorsPolicy {
 public:
  static constexpr std::string_view allow_methods = "GET,POST,PUT,PATCH,DELETE,OPTIONS";
  static constexpr std::string_view allow_headers =
      "authorization,content-type,ehbp-encapsulated-key,x-tinfoil-enclave-url";
  static constexpr std::string_view expose_headers = "ehbp-response-nonce";
  static constexpr std::string_view vary = "origin, access-control-request-method, access-control-request-headers";

  // Refuses an origin that cannot be a header value, and the wildcard.
  static std::expected<CorsPolicy, std::string> create(std::vector<std::string> origins);

  bool allows(std::string_view origin) const;
  // The answer to any OPTIONS request.
  Response preflight(const Request& request) const;
  // Headers added to every other response.
  void apply(const Request& request, Response& response) const;

 private:
  explicit CorsPolicy(std::vector<std::string> origins) : origins_(std::move(origins)) {}
  const std::string* allowed_origin(const Request& request) const;

  std::vector<std::string> origins_;
};

}  // namespace tovik::http
