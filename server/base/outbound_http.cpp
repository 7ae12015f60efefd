/*
 * Sends blocking HTTP requests over libcurl while keeping guarded clients away from addresses that
 * are not globally reachable. Each pass of the loop in send handles one hop: the URL is split, its
 * host is checked and turned into a pin, and a fresh curl handle runs the transfer. Curl's
 * callbacks record status, headers, body and stop reasons in one Transfer, which send then reads
 * to follow a redirect, return an error or build the answer. The address is judged twice, before
 * the transfer and again when a socket opens, and one deadline spans all hops.
 */
#include "server/base/outbound_http.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>
#include <utility>

#include "server/base/clock.hpp"
#include "server/base/test_hooks.hpp"
#include "server/base/text.hpp"
#include "server/base/web_url.hpp"

namespace tovik {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char above 0x7f can be.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  // The size test must come first: this form of std::equal reads as many characters from b as a
  // has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// An address block: the first `prefix` bits of `base`.
struct Block {
  std::array<std::uint8_t, 16> base;
  int prefix;
};

bool in_block(const IpAddress& a, const Block& block) {
  const int whole = block.prefix / 8;
  if (!std::equal(a.bytes.begin(), a.bytes.begin() + whole, block.base.begin())) return false;
  const int rest = block.prefix % 8;
  // A prefix on a byte boundary is settled by now. Returning here also keeps a /128 from indexing
  // byte 16, one past the end.
  if (rest == 0) return true;
  const auto mask = static_cast<std::uint8_t>(0xff << (8 - rest));
  return (a.bytes[whole] & mask) == (block.base[whole] & mask);
}

// The array length is deduced, so a row can be added to a block table without keeping a count in
// step.
template <std::size_t N>
bool in_any(const IpAddress& a, const Block (&blocks)[N]) {
  return std::any_of(std::begin(blocks), std::end(blocks), [&](const Block& block) { return in_block(a, block); });
}

// IPv4 blocks that are not globally reachable (IANA's IPv4 special-purpose registry), multicast and
// the reserved block with the limited broadcast address. The anycast addresses inside 192.0.0.0/24
// are refused with their block: they answer from nearby infrastructure.
const Block refused_v4[] = {
    {{0}, 8},                 // "this network", 0.0.0.0 included
    {{10}, 8},                // private
    {{100, 64}, 10},          // shared address space
    {{127}, 8},               // loopback
    {{169, 254}, 16},         // link-local
    {{172, 16}, 12},          // private
    {{192, 0, 0}, 24},        // protocol assignments
    {{192, 0, 2}, 24},        // documentation (TEST-NET-1)
    {{192, 88, 99}, 24},      // 6to4 relay anycast, deprecated
    {{192, 168}, 16},         // private
    {{198, 18}, 15},          // benchmarking
    {{198, 51, 100}, 24},     // documentation (TEST-NET-2)
    {{203, 0, 113}, 24},      // documentation (TEST-NET-3)
    {{224}, 4},               // multicast
    {{240}, 4},               // reserved, 255.255.255.255 included
};

// Global unicast space; every IPv6 address outside it (loopback, unspecified, link-local, unique
// local, site-local, multicast, discard-only, the local translation prefix 64:ff9b:1::/48, the
// IPv4-compatible and IPv4-translated forms, and the rest the registry keeps reserved) is refused,
// except the two forms that reach an IPv4 address (see embedded_v4).
const Block global_unicast_v6 = {{0x20}, 3};

// Blocks inside the global unicast space that are not globally reachable (IANA's IPv6
// special-purpose registry). 2001::/23 holds Teredo (2001::/32), benchmarking and ORCHID among
// others; its few anycast addresses are refused with it.
const Block refused_global_v6[] = {
    {{0x20, 0x01, 0x00, 0x00}, 23},  // protocol assignments, Teredo included
    {{0x20, 0x01, 0x0d, 0xb8}, 32},  // documentation
    {{0x20, 0x02}, 16},              // 6to4, which carries an IPv4 address
    {{0x3f, 0xff}, 20},              // documentation
};

bool is_refused_v4(const IpAddress& a) { return in_any(a, refused_v4); }

// Refused by default: an address must lie in 2000::/3 and also miss the refused blocks within it.
// The forms that carry a reachable IPv4 address lie outside that space, so is_private_ip has to
// sort them out before calling this.
bool is_refused_v6(const IpAddress& a) { return !in_block(a, global_unicast_v6) || in_any(a, refused_global_v6); }

// The guard's rule for one connection: private addresses stay closed unless a test build lets its
// own stand-in through.
bool endpoint_allowed(const IpAddress& address, std::uint16_t port) {
  // The test hook is asked only about addresses already found private, so it can widen the rule
  // but not close a public address.
  return !is_private_ip(address) || test_hooks::guard_exempts(address.to_string(), port);
}

// A loopback stand-in that a test build put in place of a named host.
struct StandInEndpoint {
  IpAddress address;
  std::uint16_t port = 0;
};

// Copies the address bytes as they are, since both sides hold them in network order. A family
// other than IPv4 or IPv6 gives nothing, which on_open_socket treats as a refusal and the resolver
// leaves out of its list.
std::optional<IpAddress> from_sockaddr(const sockaddr* sa) {
  IpAddress out;
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    // The family is v4 by default and the other twelve bytes stay zero, which the defaulted
    // operator== relies on because it compares all sixteen.
    std::memcpy(out.bytes.data(), &in->sin_addr, 4);
    return out;
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    out.family = IpAddress::Family::v6;
    std::memcpy(out.bytes.data(), &in6->sin6_addr, 16);
    return out;
  }
  return std::nullopt;
}

std::uint16_t port_of(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(sa)->sin_port);
  if (sa->sa_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(sa)->sin6_port);
  return 0;
}

// Runs curl's global set-up a single time even when several threads build clients at once. The
// result is kept, so later callers see the first outcome, and a failure is not retried.
void init_curl_once(CURLcode& result) {
  static std::once_flag once;
  static CURLcode init_result = CURLE_OK;
  std::call_once(once, [] { init_result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  result = init_result;
}

// One deleter overloaded for the three kinds of curl object, so that early returns release each
// with its matching function.
struct CurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
template <class T>
using CurlPtr = std::unique_ptr<T, CurlDeleter>;

// The parts of one hop's URL that the guard needs.
struct Target {
  std::string scheme;
  std::string host;  // IPv6 literals without brackets
  bool bracketed = false;
  // Holds the scheme's default when the URL names no port, such as 443 for https.
  std::uint16_t port = 0;
};

std::expected<Target, OutboundError> parse_target(const std::string& url) {
  const auto invalid = [&](std::string why) {
    return std::unexpected(OutboundError{OutboundError::Kind::invalid_url, std::move(why)});
  };
  // Using curl's own URL parser means the host that gets checked is read by the same rules as the
  // host that curl connects to. A different parser could disagree about odd input.
  CurlPtr<CURLU> parsed(curl_url());
  if (!parsed) return invalid("out of memory");
  if (const auto rc = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK)
    return invalid(std::string("invalid URL: ") + curl_url_strerror(rc));

  // Fetches one component as an owned string and frees curl's copy. A missing component and a
  // failed conversion both come back as nothing.
  const auto part = [&](CURLUPart which, unsigned flags) -> std::optional<std::string> {
    char* text = nullptr;
    if (curl_url_get(parsed.get(), which, &text, flags) != CURLUE_OK) return std::nullopt;
    std::string out(text);
    curl_free(text);
    return out;
  };

  Target target;
  target.scheme = lower(part(CURLUPART_SCHEME, 0).value_or(""));
  if (target.scheme != "http" && target.scheme != "https") return invalid("unsupported URL scheme");
  // The punycode form is wanted because the pin must match the name curl itself looks up. A
  // libcurl built without IDN support cannot convert a non-ASCII name, so the second attempt takes
  // the host as written.
  auto host = part(CURLUPART_HOST, CURLU_PUNYCODE);
  if (!host) host = part(CURLUPART_HOST, 0);
  if (!host || host->empty()) return invalid("URL has no host");
  // Brackets are stripped because inet_pton does not accept them, and the flag remembers them so
  // that guard_target can reject a bracketed host that is no valid address.
  if (host->size() >= 2 && host->front() == '[' && host->back() == ']') {
    target.bracketed = true;
    *host = host->substr(1, host->size() - 2);
  }
  target.host = std::move(*host);
  const auto port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  target.port = static_cast<std::uint16_t>(port ? std::stoul(*port) : 0);
  return target;
}

// What one transfer collected, shared with curl's callbacks.
struct Transfer {
  // When false, on_open_socket opens a socket for whatever address curl hands it.
  bool guarded = true;
  bool discard_body = false;  // set for a redirect answer that will be followed
  int max_redirects = 0;
  std::size_t max_body_bytes = 0;
  long status = 0;
  // Set at the blank line that ends a final (200 or higher) head. It is how send tells an answer
  // with a broken body from no answer at all.
  bool head_complete = false;
  std::vector<OutboundHeader> headers;
  std::string body;
  bool keep_prefix = false;
  // Points into the caller's request, which outlives the transfer because send blocks until curl
  // is done.
  const std::function<bool(long, const std::vector<OutboundHeader>&)>* wants_body = nullptr;
  // This flag, too_large and cut mark stops made on purpose, so that send does not report curl's
  // resulting write error as a failed body.
  bool skip_body = false;
  bool too_large = false;
  bool cut = false;
  std::optional<StandInEndpoint> stand_in;  // the one private endpoint this hop may reach
  std::string refusal;                      // why the guard closed a connection
};

bool is_redirect_status(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

const std::string* find_header(const std::vector<OutboundHeader>& headers, std::string_view name) {
  for (const auto& field : headers)
    if (iequals(field.name, name)) return &field.value;
  return nullptr;
}

// Curl calls this once per header line, with the status line and the closing blank line included.
// The full byte count must be returned each time, since any other value aborts the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // A new status line starts a new head, so headers of an interim answer such as 100 Continue are
  // dropped and only those of the last head remain.
  if (line.starts_with("HTTP/")) {
    t.headers.clear();
    t.head_complete = false;
    const auto space = line.find(' ');
    // Reads the three characters after the first space: "HTTP/1.1 404 Not Found" gives 404, and
    // "HTTP/2 200" gives 200. A line without a space gives 0, which does not count as a final
    // head.
    t.status = space == std::string_view::npos ? 0 : std::strtol(std::string(line.substr(space + 1, 3)).c_str(), nullptr, 10);
    return size * count;
  }
  if (line.empty()) {
    // The blank line after a 1xx head is passed over, because the real answer is still to come.
    if (t.status >= 200) {
      t.head_complete = true;
      // With max_redirects at 0, or without a Location header, a 3xx answer is an ordinary final
      // answer and its body is kept.
      t.discard_body = t.max_redirects > 0 && is_redirect_status(t.status) && find_header(t.headers, "location");
      // The caller is not asked about a redirect that will be followed. This runs after
      // discard_body is decided and before the first body byte reaches on_body.
      t.skip_body = !t.discard_body && t.wants_body && *t.wants_body && !(*t.wants_body)(t.status, t.headers);
    }
    return size * count;
  }
  const auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    // Names are stored in lower case, and repeated headers stay as separate entries in order of
    // arrival.
    t.headers.push_back({lower(line.substr(0, colon)), std::string(value)});
  }
  return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  // Claiming the bytes as handled lets a redirect's body drain without storing it or counting it
  // against the limit.
  if (t.discard_body) return n;
  if (t.skip_body) return CURL_WRITEFUNC_ERROR;
  if (t.keep_prefix) {
    // Takes no more than the room left. With a limit of 10 and two chunks of 6 bytes, the first is
    // kept whole, the second adds 4, and the transfer stops with exactly 10. The subtraction
    // cannot wrap, because the body is never longer than the limit here.
    t.body.append(data, std::min(n, t.max_body_bytes - t.body.size()));
    if (t.body.size() < t.max_body_bytes) return n;
    t.cut = true;  // enough: stop the transfer, nothing more is read
    return CURL_WRITEFUNC_ERROR;
  }
  // Here the chunk is added before the test, so the body may end up past the limit by part of a
  // chunk: limit 10 with two chunks of 6 leaves 12 bytes and sets too_large.
  t.body.append(data, n);
  if (t.body.size() > t.max_body_bytes) {
    t.too_large = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return n;
}

// The last gate: every socket curl opens is checked against the guard, whatever led to the address.
curl_socket_t on_open_socket(void* user, curlsocktype, curl_sockaddr* address) {
  auto& t = *static_cast<Transfer*>(user);
  if (t.guarded) {
    const auto* sa = reinterpret_cast<const sockaddr*>(&address->addr);
    const auto ip = from_sockaddr(sa);
    const bool stand_in = ip && t.stand_in && t.stand_in->address == *ip && t.stand_in->port == port_of(sa);
    if (!ip || !(stand_in || endpoint_allowed(*ip, port_of(sa)))) {
      // Curl reports a refused socket as a plain connection failure. The text saved here is what
      // lets transfer_error return refused instead.
      t.refusal = "Refused to connect to private/internal IP: " + (ip ? ip->to_string() : std::string("?"));
      return CURL_SOCKET_BAD;
    }
  }
  return socket(address->family, address->socktype, address->protocol);
}

// How curl reaches one checked hop: a CURLOPT_RESOLVE entry that pins a host name to the checked
// addresses (none for an IP literal, which curl does not look up), or in a test build a
// CURLOPT_CONNECT_TO entry that sends the name to its stand-in.
struct Pin {
  // At most one of resolve and connect_to is filled. Both stay empty for an IP literal and for an
  // unguarded client.
  std::string resolve;
  std::string connect_to;
  std::optional<StandInEndpoint> stand_in;
};

std::expected<Pin, OutboundError> guard_target(const SsrfSafeResolver& resolver, const Target& target) {
  if (const auto literal = IpAddress::parse(target.host)) {
    if (!endpoint_allowed(*literal, target.port))
      return std::unexpected(OutboundError{OutboundError::Kind::refused,
                                           "Refused to connect to private/internal IP: " + literal->to_string()});
    return Pin{};
  }
  if (target.bracketed)
    return std::unexpected(OutboundError{OutboundError::Kind::invalid_url, "invalid IPv6 host"});
  if (const auto stand_in = test_hooks::stand_in_for(target.host)) {
    if (const auto address = IpAddress::parse(stand_in->address))
      return Pin{"", target.host + "::" + stand_in->address + ":" + std::to_string(stand_in->port),
                 StandInEndpoint{*address, stand_in->port}};
  }
  // The addresses checked here are the ones curl is given. Were curl to look the name up again,
  // the second answer could differ from the one that passed.
  auto addresses = resolver.resolve(target.host);
  if (!addresses) {
    const auto kind = addresses.error().kind == ResolveError::Kind::refused ? OutboundError::Kind::refused
                                                                             : OutboundError::Kind::lookup_failed;
    return std::unexpected(OutboundError{kind, std::move(addresses.error().message)});
  }
  // A lookup can succeed yet yield no IPv4 or IPv6 entry, and a pin without addresses would be
  // useless.
  if (addresses->empty())
    return std::unexpected(OutboundError{OutboundError::Kind::lookup_failed, "no addresses for " + target.host});
  // Builds "host:port:address,address" with IPv6 in brackets. The port has to equal the one curl
  // will use, or the entry does not apply and curl does its own lookup.
  std::string entry = target.host + ":" + std::to_string(target.port) + ":";
  for (std::size_t i = 0; i < addresses->size(); ++i) {
    const auto& a = (*addresses)[i];
    if (i > 0) entry += ",";
    if (a.family == IpAddress::Family::v6) {
      entry.append("[").append(a.to_string()).append("]");
    } else {
      entry += a.to_string();
    }
  }
  return Pin{std::move(entry), "", std::nullopt};
}

// The guard's refusal outranks curl's code. Otherwise curl's detailed text is preferred, with the
// generic text for the code when the buffer is empty.
OutboundError transfer_error(CURLcode code, const char* detail, const Transfer& t) {
  if (!t.refusal.empty()) return {OutboundError::Kind::refused, t.refusal};
  std::string message = *detail ? detail : curl_easy_strerror(code);
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT: return {OutboundError::Kind::timeout, std::move(message)};
    case CURLE_COULDNT_RESOLVE_HOST: return {OutboundError::Kind::lookup_failed, std::move(message)};
    case CURLE_COULDNT_CONNECT: return {OutboundError::Kind::connect, std::move(message)};
    default: return {OutboundError::Kind::transport, std::move(message)};
  }
}

// The request as it stands for the current hop. It starts as a copy of the caller's request, and
// redirected changes it from one hop to the next.
struct Hop {
  std::string method;
  std::string url;
  std::vector<OutboundHeader> headers;
  std::string body;
};

// GET and HEAD send no body, even if the hop holds one. For other methods curl's body option
// selects POST, and CUSTOMREQUEST replaces the verb on the wire.
void set_method(CURL* curl, const Hop& hop) {
  if (hop.method == "GET") {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else if (hop.method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
    // POST, PUT and PATCH go through the body path even when empty, so the server is told of a
    // zero-length body.
    const bool sends_body = !hop.body.empty() || hop.method == "POST" || hop.method == "PUT" || hop.method == "PATCH";
    if (sends_body) {
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.body.size()));
      // Curl keeps this pointer without copying, so hop.body must stay unchanged until the
      // transfer ends. The explicit size allows zero bytes within the body.
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, hop.body.data());
    }
  }
}

curl_slist* header_list(const Hop& hop) {
  curl_slist* list = nullptr;
  bool has_content_type = false;
  for (const auto& h : hop.headers) {
    has_content_type = has_content_type || iequals(h.name, "content-type");
    list = curl_slist_append(list, (h.name + ": " + h.value).c_str());
  }
  if (!has_content_type) list = curl_slist_append(list, "Content-Type:");  // no form default on POST
  // A name with nothing after the colon removes curl's own default header. Without Expect, curl
  // does not hold back a large body to wait for a 100 answer.
  list = curl_slist_append(list, "Expect:");
  return curl_slist_append(list, "Accept:");
}

// The request of the next hop after a redirect answer, as browsers and common clients do it.
Hop redirected(Hop hop, long status, std::string next_url, const Target& from, const Target& to) {
  // 307 and 308 skip this and repeat the method and body unchanged. A POST answered with 302
  // becomes a GET without body or content headers, while HEAD stays HEAD.
  if ((status == 301 || status == 302 || status == 303) && hop.method != "HEAD") {
    hop.method = "GET";
    hop.body.clear();
    std::erase_if(hop.headers, [](const auto& h) { return iequals(h.name, "content-type") || iequals(h.name, "content-length"); });
  }
  // Scheme, host and port must all agree, so moving from http to https on one host already counts
  // as a new origin. Headers dropped here stay dropped, even if a later hop returns to the first
  // origin.
  const bool same_origin = from.scheme == to.scheme && iequals(from.host, to.host) && from.port == to.port;
  if (!same_origin)
    std::erase_if(hop.headers, [](const auto& h) {
      return iequals(h.name, "authorization") || iequals(h.name, "cookie") || iequals(h.name, "proxy-authorization");
    });
  hop.url = std::move(next_url);
  return hop;
}

}  // namespace

// inet_pton takes only the full dotted form for IPv4, so "127.1" is not a literal here.
// guard_target treats such text as a name, and the addresses it resolves to are checked.
std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  const std::string s(text);
  IpAddress out;
  if (inet_pton(AF_INET, s.c_str(), out.bytes.data()) == 1) return out;
  out.family = Family::v6;
  if (inet_pton(AF_INET6, s.c_str(), out.bytes.data()) == 1) return out;
  return std::nullopt;
}

IpAddress IpAddress::v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  IpAddress out;
  out.bytes[0] = a;
  out.bytes[1] = b;
  out.bytes[2] = c;
  out.bytes[3] = d;
  return out;
}

std::string IpAddress::to_string() const {
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(family == Family::v4 ? AF_INET : AF_INET6, bytes.data(), text, sizeof text);
  return text;
}

std::optional<IpAddress> IpAddress::embedded_v4() const {
  static constexpr Block mapped = {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff}, 96};
  static constexpr Block nat64 = {{0x00, 0x64, 0xff, 0x9b}, 96};
  if (family != Family::v6 || !(in_block(*this, mapped) || in_block(*this, nat64))) return std::nullopt;
  return v4(bytes[12], bytes[13], bytes[14], bytes[15]);
}

bool is_private_ip(const IpAddress& address) {
  if (address.family == IpAddress::Family::v4) return is_refused_v4(address);
  // Must precede the IPv6 rule: both embedded forms lie outside 2000::/3, so that rule would
  // refuse them even when they reach a public IPv4 address.
  if (const auto v4 = address.embedded_v4()) return is_refused_v4(*v4);
  return is_refused_v6(address);
}

std::expected<std::vector<IpAddress>, ResolveError> SsrfSafeResolver::resolve(std::string_view host) const {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Asking for one socket type keeps getaddrinfo from listing each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = getaddrinfo(std::string(host).c_str(), "0", &hints, &found);
  if (rc != 0) return std::unexpected(ResolveError{ResolveError::Kind::lookup_failed, gai_strerror(rc)});
  std::vector<IpAddress> addresses;
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next)
    if (const auto ip = from_sockaddr(entry->ai_addr)) addresses.push_back(*ip);
  // Everything needed has been copied out, and freeing now covers the early return below.
  freeaddrinfo(found);
  // One refused address rejects the whole name, even next to public ones, because curl may try any
  // address in the list.
  for (const auto& address : addresses)
    if (is_private_ip(address))
      return std::unexpected(
          ResolveError{ResolveError::Kind::refused, "DNS resolved to private/internal IP: " + address.to_string()});
  return addresses;
}

// Returns the first match, ignoring case. The pointer refers into this response's headers and is
// valid only while they are unchanged.
const std::string* OutboundResponse::header(std::string_view name) const { return find_header(headers, name); }

std::string OutboundResponse::text() const { return text::to_valid_utf8(body); }

// The views refer to string literals, so they stay valid for the life of the program. Callers must
// be ready for an empty phrase with codes not listed.
std::string_view reason_phrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

std::expected<std::shared_ptr<OutboundHttp>, std::string> OutboundHttp::build() {
  auto client = build(Options{});
  if (!client) return std::unexpected("Failed to build HTTP client: " + client.error());
  return client;
}

std::expected<std::shared_ptr<OutboundHttp>, std::string> OutboundHttp::build(Options options) {
  CURLcode init = CURLE_OK;
  init_curl_once(init);
  if (init != CURLE_OK) return std::unexpected(std::string("libcurl initialisation failed: ") + curl_easy_strerror(init));
  const auto* info = curl_version_info(CURLVERSION_NOW);
  // Checked once at build time, so a libcurl without TLS stops the client from being built rather
  // than failing each https request later.
  if ((info->features & CURL_VERSION_SSL) == 0) return std::unexpected(std::string("libcurl has no TLS support"));
  return std::make_shared<OutboundHttp>(std::move(options));
}

std::expected<OutboundResponse, OutboundError> OutboundHttp::get(std::string url) const {
  OutboundRequest request;
  request.url = std::move(url);
  return send(request);
}

std::expected<OutboundResponse, OutboundError> OutboundHttp::send(const OutboundRequest& request) const {
  // Fixed once for the whole call. With 5000 ms in total and a first hop that took 1200 ms, the
  // second hop gets at most 3800 ms.
  const auto deadline = machine_time() + request.timeout.value_or(options_.timeout);
  Hop hop{request.method, request.url, request.headers, request.body};
  if (options_.guarded) {
    const auto canonical = WebUrl::parse(request.url);
    if (!canonical) return std::unexpected(OutboundError{OutboundError::Kind::invalid_url, "invalid URL"});
    hop.url = canonical->request_url();
  }
  const auto ca_file = test_hooks::ca_file();
  for (int redirects = 0;; ++redirects) {
    // Runs for unguarded clients too, so any scheme but http and https is rejected for both kinds.
    auto target = parse_target(hop.url);
    if (!target) return std::unexpected(target.error());
    Pin pin;
    if (options_.guarded) {
      auto checked = guard_target(resolver_, *target);
      if (!checked) return std::unexpected(checked.error());
      pin = std::move(*checked);
    }
    // Measured after the lookup, so time spent resolving is taken from the transfer's share.
    const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - machine_time());
    // The zero case matters: curl reads a time-out of 0 as no limit, so a spent deadline must not
    // reach CURLOPT_TIMEOUT_MS. Less than a whole millisecond left also rounds down to 0 and ends
    // here.
    if (remaining.count() <= 0) return std::unexpected(OutboundError{OutboundError::Kind::timeout, "request timed out"});

    CurlPtr<CURL> curl(curl_easy_init());
    if (!curl) return std::unexpected(OutboundError{OutboundError::Kind::transport, "out of memory"});
    Transfer t;
    t.guarded = options_.guarded;
    t.max_redirects = options_.max_redirects;
    t.max_body_bytes = request.max_body_bytes;
    t.keep_prefix = request.keep_prefix;
    t.wants_body = &request.wants_body;
    t.stand_in = pin.stand_in;
    CurlPtr<curl_slist> headers(header_list(hop));
    CurlPtr<curl_slist> resolve(pin.resolve.empty() ? nullptr : curl_slist_append(nullptr, pin.resolve.c_str()));
    CurlPtr<curl_slist> connect_to(pin.connect_to.empty() ? nullptr : curl_slist_append(nullptr, pin.connect_to.c_str()));
    char detail[CURL_ERROR_SIZE] = {};

    CURL* h = curl.get();
    curl_easy_setopt(h, CURLOPT_URL, hop.url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // Curl must not follow redirects itself, since each new target has to pass guard_target and
    // lose credentials across origins.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    // An empty string switches proxies off, including those named in environment variables.
    // Through a proxy, the socket check would see the proxy's address instead of the target's.
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    // Keeps curl from using signals for time-outs, which is needed when several threads run
    // transfers.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count()));
    curl_easy_setopt(h, CURLOPT_USERAGENT, options_.user_agent.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    if (resolve) curl_easy_setopt(h, CURLOPT_RESOLVE, resolve.get());
    if (connect_to) curl_easy_setopt(h, CURLOPT_CONNECT_TO, connect_to.get());
    if (ca_file) curl_easy_setopt(h, CURLOPT_CAINFO, ca_file->c_str());
    curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, on_open_socket);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &t);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, detail);
    set_method(h, hop);

    const CURLcode rc = curl_easy_perform(h);
    // Only a missing head makes the request an error. Once a final head is in, a failure while
    // reading the body is reported through body_outcome instead.
    if (!t.head_complete) return std::unexpected(transfer_error(rc, detail, t));

    if (t.discard_body) {
      // With max_redirects at 3, the passes numbered 0, 1 and 2 may follow a redirect, and one on
      // the fourth request ends in this error.
      if (redirects >= options_.max_redirects)
        return std::unexpected(OutboundError{OutboundError::Kind::too_many_redirects, "too many redirects"});
      char* next = nullptr;
      // Curl resolves a relative Location against the current URL. The string belongs to the
      // handle, so it is copied before this pass ends and the handle is freed.
      curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &next);
      if (next == nullptr)
        return std::unexpected(OutboundError{OutboundError::Kind::invalid_url, "unusable redirect location"});
      std::string next_url(next);
      // Parsed here to compare origins. The address check for this target happens at the top of
      // the next pass.
      auto next_target = parse_target(next_url);
      if (!next_target) return std::unexpected(next_target.error());
      hop = redirected(std::move(hop), t.status, std::move(next_url), *target, *next_target);
      continue;
    }

    OutboundResponse response;
    response.status = t.status;
    response.headers = std::move(t.headers);
    response.body = std::move(t.body);
    response.url = hop.url;
    // The deliberate stops are tested before rc, because skipping, cutting or overrunning a body
    // makes curl return a write error too.
    if (t.skip_body) {
      response.body_outcome = BodyOutcome::skipped;
    } else if (t.cut) {
      response.body_outcome = BodyOutcome::cut;
    } else if (t.too_large) {
      response.body_outcome = BodyOutcome::too_large;
      response.body_error = "body exceeds " + std::to_string(request.max_body_bytes) + " bytes";
    } else if (rc != CURLE_OK) {
      response.body_outcome = BodyOutcome::failed;
      response.body_error = transfer_error(rc, detail, t).message;
    }
    return response;
  }
}

}  // namespace tovik
