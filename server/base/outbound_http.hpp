#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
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
  // The IPv4 address that a connection to this IPv6 address reaches: IPv4-mapped (::ffff:a.b.c.d,
  // through a dual-stack socket) and NAT64 (64:ff9b::a.b.c.d, through a translator). Other forms
  // that carry an IPv4 address (IPv4-compatible, IPv4-translated ::ffff:0:a.b.c.d, 6to4, Teredo,
  // the local translation prefix) give nothing: the guard refuses them outright.
  std::optional<IpAddress> embedded_v4() const;

  bool operator==(const IpAddress&) const = default;
};

// Every address the outbound guard never connects to: each one that IANA's special-purpose
// registries do not call globally reachable, for both families.
// - IPv4: 0.0.0.0/8, 10.0.0.0/8, 100.64.0.0/10, 127.0.0.0/8, 169.254.0.0/16, 172.16.0.0/12,
//   192.0.0.0/24, 192.0.2.0/24, 192.88.99.0/24, 192.168.0.0/16, 198.18.0.0/15, 198.51.100.0/24,
//   203.0.113.0/24, and multicast and reserved space (224.0.0.0/4, 240.0.0.0/4).
// - IPv6: everything outside global unicast 2000::/3, and inside it 2001::/23 (Teredo among it),
//   2001:db8::/32, 2002::/16 (6to4) and 3fff::/20; IPv4-mapped and NAT64 addresses are judged by the
//   IPv4 address they reach (embedded_v4).
bool is_private_ip(const IpAddress& address);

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
  // Reading stops once the body would hold more than this many bytes: the answer is
  // BodyOutcome::too_large, or with `keep_prefix` BodyOutcome::cut with the first bytes up to the
  // limit (nothing beyond them is read).
  std::size_t max_body_bytes = std::numeric_limits<std::size_t>::max();
  bool keep_prefix = false;
  // Asked once the final answer's head has arrived; false stops the transfer before any body byte
  // is kept (BodyOutcome::skipped), for answers the caller will refuse by their head alone.
  std::function<bool(long status, const std::vector<OutboundHeader>& headers)> wants_body;
};

enum class BodyOutcome : std::uint8_t { complete, too_large, cut, skipped, failed };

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

// Blocking HTTP(S) client over libcurl; one instance is shared by any number of threads, never
// through a proxy (environment settings included).
//
// The guarded form, for every address a user or an outside answer can name:
// - sends the first hop to the canonical form of its URL (WebUrl), never to the text it was given;
// - resolves host names itself (SsrfSafeResolver) and pins the connection to the checked addresses;
// - checks an IP-literal host before connecting, on the first hop and on every redirect target;
// - checks the address of every socket it opens, whatever led there, with is_private_ip;
// - follows at most `max_redirects` redirects itself, dropping credentials across origins.
// The unguarded form, for the operator-named object store, connects anywhere and follows none.
//
// In a test build, TOVIK_TEST_HOST_REDIRECT sends named hosts to loopback stand-ins (the only private
// addresses it then reaches), and TOVIK_TEST_CA_FILE names the certificate authority for HTTPS.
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
