#pragma once

// Web addresses as browsers read them: an absolute "http" or "https" URL parsed by the WHATWG URL
// Standard and written back in its one canonical form. The outbound client sends that form, never
// the text a user typed, so the host that the guard checks is the host that is asked.
//
//   auto url = WebUrl::parse("HTTP://Example.COM:80/a/./b/../c?q=1 2#top");
//   url->href();         // "http://example.com/a/c?q=1%202#top"
//   url->request_url();  // "http://example.com/a/c?q=1%202" (no fragment: it never leaves)
//   url->host;           // "example.com"; "127.0.0.1" for http://0x7f.1/; "[::1]" for http://[::1]/
//
// What the parser does: trims C0 controls and spaces around the text and drops tabs and line breaks
// inside it; lower-cases the scheme; takes any run of "/" and "\" after "http:" as the authority's
// start; splits user information at the last "@"; maps a domain through UTS #46 (non-transitional)
// to lower-case ASCII and refuses forbidden code points; reads hosts that end in a number as IPv4 in
// decimal, octal ("0177") or hexadecimal ("0x7f") parts, one to four of them; writes IPv6 hosts
// compressed and in lower case; drops the scheme's default port; resolves "." and ".." segments
// (also written "%2e"); percent-encodes what the standard's encode sets name, and leaves existing
// "%XX" escapes as they are. Nothing for any text that is not such a URL.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <utility>

#include "server/base/outbound_http.hpp"

namespace tovik {

struct WebUrl {
  enum class HostKind : std::uint8_t { domain, ipv4, ipv6 };

  std::string scheme;  // "http" or "https"
  std::string username;
  std::string password;
  std::string host;  // serialised: a lower-case ASCII domain, dotted IPv4, or IPv6 between brackets
  HostKind host_kind = HostKind::domain;
  std::optional<std::uint16_t> port;  // absent for the scheme's default port
  std::string path;                   // starts with "/"
  std::optional<std::string> query;   // without "?"
  std::optional<std::string> fragment;

  static std::optional<WebUrl> parse(std::string_view text);

  // The IP address of an IPv4 or IPv6 host.
  std::optional<IpAddress> ip() const;
  std::string href() const;
  // href without the fragment.
  std::string request_url() const;
};

// application/x-www-form-urlencoded text of name/value pairs in their order: ASCII letters, digits
// and "*-._" stay, a space becomes "+", every other byte "%XX" ("a=1&q=cats+%26+dogs").
std::string form_urlencoded(std::initializer_list<std::pair<std::string_view, std::string_view>> pairs);
std::string form_urlencoded(const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace tovik
