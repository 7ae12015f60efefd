#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovik {

// A numeric IPv4 or IPv6 address.
struct IpAddress {
  enum class Family : std::uint8_t { v4, v6 };

  Family family = Family::v4;
  std::array<std::uint8_t, 16> bytes{};  // IPv4 uses the first four

  // Dotted IPv4 or IPv6 text (no brackets, no zone); nothing for anything else.
  static std::optional<IpAddress> parse(std::string_view text);
  static IpAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);

  // The usual text form ("10.0.0.1", "::ffff:10.0.0.1", "fe80::1").
  std::string to_string() const;
  // The IPv4 address in an IPv4-mapped IPv6 address (::ffff:a.b.c.d).
  std::optional<IpAddress> mapped_v4() const;

  bool operator==(const IpAddress&) const = default;
};

// Loopback, private, link-local, shared (carrier-grade NAT), protocol-assignment and unspecified
// addresses; an IPv4-mapped IPv6 address is judged by its IPv4 part.
bool is_private_ip(const IpAddress& address);

// Whether the outbound guard refuses to connect to the address: private as above, or multicast.
bool is_refused_destination(const IpAddress& address);

struct ResolveError {
  enum class Kind : std::uint8_t { refused, lookup_failed };
  Kind kind;
  std::string message;
};

// Host-name resolver of the guarded outbound client: looks up every address of a name and refuses
// the whole name when any of them is a refused destination.
class SsrfSafeResolver {
 public:
  // Every address in the system's order, or "DNS resolved to private/internal IP: <address>" for the
  // first refused one, or the lookup's own error.
  std::expected<std::vector<IpAddress>, ResolveError> resolve(std::string_view host) const;
};

struct OutboundHeader {
  std::string name;
  std::string value;
};

struct OutboundRequest {
  std::string method = "GET";
  std::string url;
  std::vector<OutboundHeader> headers;
  std::string body;
  // Replaces the client's total time-out for this request (connecting, redirects, whole answer).
  std::optional<std::chrono::milliseconds> timeout;
  // Reading stops once the body holds more than this many bytes (BodyOutcome::too_large).
  std::size_t max_body_bytes = std::numeric_limits<std::size_t>::max();
};

enum class BodyOutcome : std::uint8_t { complete, too_large, failed };

// The final answer of a request, after any redirects. The head always arrived; the body may not have.
struct OutboundResponse {
  long status = 0;
  std::vector<OutboundHeader> headers;  // lower-cased names, in the order received
  std::string body;
  BodyOutcome body_outcome = BodyOutcome::complete;
  std::string body_error;  // why the body is incomplete
  std::string url;         // the URL that gave this answer

  const std::string* header(std::string_view name) const;
  bool success() const { return status >= 200 && status <= 299; }
  // The body as UTF-8 text, each ill-formed sequence replaced with U+FFFD.
  std::string text() const;
};

// A request that got no answer.
struct OutboundError {
  enum class Kind : std::uint8_t { invalid_url, refused, lookup_failed, connect, timeout, too_many_redirects, transport };
  Kind kind;
  std::string message;
};

// Canonical reason phrase of a status code ("Unprocessable Entity" for 422), "" when unknown.
std::string_view reason_phrase(long status);

// Blocking HTTP(S) client over libcurl; one instance is shared by any number of threads. The guarded
// form checks every address of every hop (redirect targets included) before connecting and follows
// redirects itself; the unguarded form, for the operator-named object store, connects anywhere and
// follows no redirect.
class OutboundHttp {
 public:
  struct Options {
    std::chrono::milliseconds timeout{5000};
    int max_redirects = 3;
    std::string user_agent = "Tovik/0.1";
    bool guarded = true;
  };

  // The server's shared outbound client: 5 s total, 3 redirects, "Tovik/0.1", guarded. The error is
  // the complete start-up message "Failed to build HTTP client: <cause>".
  static std::expected<std::shared_ptr<OutboundHttp>, std::string> build();
  // A client with other settings; the error is the cause alone.
  static std::expected<std::shared_ptr<OutboundHttp>, std::string> build(Options options);

  std::expected<OutboundResponse, OutboundError> send(const OutboundRequest& request) const;
  std::expected<OutboundResponse, OutboundError> get(std::string url) const;

  const Options& options() const { return options_; }
  const SsrfSafeResolver& resolver() const { return resolver_; }

  explicit OutboundHttp(Options options) : options_(std::move(options)) {}

 private:
  Options options_;
  SsrfSafeResolver resolver_;
};

}  // namespace tovik
