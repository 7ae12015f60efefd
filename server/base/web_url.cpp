/*
 * Turns URL text into separately normalised parts and joins those parts back into text.
 * WebUrl::parse cuts the input from the left into scheme, authority and remainder, sends the host
 * through parse_host, then takes the fragment, query and path off the remainder in that order. The
 * helpers signal unusable input with an empty optional, which parse passes on, so a caller gets a
 * complete WebUrl or nothing. request_url and href join the stored parts without encoding them
 * again, so the fields must already hold encoded text. The form encoder at the end is separate and
 * follows different escaping rules.
 */
#include "server/base/web_url.hpp"

#include <unicode/uidna.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <vector>

namespace tovik {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// The argument must satisfy is_hex. Setting bit 0x20 folds upper case to lower, so 'F' becomes 'f'
// and gives 5 + 10 = 15.
int hex_value(char c) { return is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }
// Folds ASCII letters alone and ignores the locale; bytes of UTF-8 sequences pass through
// unchanged.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

std::string lowered(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), lower);
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

// ---- Percent-encode sets ----

bool c0_control_set(unsigned char c) { return c < 0x20 || c > 0x7e; }
bool fragment_set(unsigned char c) { return c0_control_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`'; }
// The path and user information sets build on this one, so a character added here is escaped there
// too. "%" is in none of the sets, which is what keeps existing escapes from being encoded twice.
bool query_set(unsigned char c) { return c0_control_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>'; }
// The apostrophe is added for queries of special schemes, and both schemes that parse accepts are
// special.
bool special_query_set(unsigned char c) { return query_set(c) || c == '\''; }
bool path_set(unsigned char c) { return query_set(c) || c == '?' || c == '`' || c == '{' || c == '}'; }
bool userinfo_set(unsigned char c) {
  return path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= '^') || c == '|';
}

template <class Set>
std::string percent_encode(std::string_view text, Set in_set) {
  // Works on bytes, so a character outside ASCII becomes several escapes: "é" is C3 A9 in UTF-8
  // and gives "%C3%A9".
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (in_set(c)) {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text; a "%" without two hexadecimal digits after it is
    // copied as it stands.
    if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

bool valid_utf8(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  for (std::int32_t i = 0; i < length;) {
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) return false;
  }
  return true;
}

// ---- Hosts ----

bool forbidden_domain_code_point(unsigned char c) {
  switch (c) {
    // "%" is refused because the host has been decoded once by now: "%2541" becomes "%41", which
    // must not pass as a name that could be decoded again.
    case 0: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<': case '>':
    case '?': case '@': case '[': case '\\': case ']': case '^': case '|': case '%': case 0x7f:
      return true;
    default:
      return c < 0x20;
  }
}

std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const auto dot = text.find('.', start);
    // Empty parts are kept, so "a." gives "a" and "", and even empty text gives one part. Callers
    // rely on that when they use back().
    parts.push_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

// One IPv4 part in decimal, octal ("0" prefix) or hexadecimal ("0x" prefix); values beyond 2^32 are
// capped, since any of them fails the range check.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  // A prefix needs at least two characters, so a lone "0" is decimal zero. "0x" with nothing after
  // it leaves an empty part, which the loop reads as 0.
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (const char c : part) {
    const bool ok = radix == 16 ? is_hex(c) : radix == 8 ? (c >= '0' && c <= '7') : is_digit(c);
    if (!ok) return std::nullopt;
    // Capping at 2^40 keeps the next step, at most 2^40 * 16 + 15, well inside 64 bits however
    // many digits follow.
    value = std::min<std::uint64_t>(value * radix + hex_value(c), std::uint64_t{1} << 40);
  }
  return value;
}

// Decides whether the host has to be an IPv4 address. One trailing dot is ignored, so "127.0.0.1."
// counts as well.
bool ends_in_number(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  // Digits alone are enough, even where ipv4_number would fail: "1.09" ends in a bad octal part,
  // so it goes to parse_ipv4 and is refused instead of being taken for a domain.
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  return ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (const auto part : parts) {
    const auto number = ipv4_number(part);
    if (!number) return std::nullopt;
    numbers.push_back(*number);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  // The last part fills all the bytes the earlier ones leave. With two parts, as in "127.1", it
  // must be below 2^24; a single part may use the full 32 bits.
  if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) return std::nullopt;
  std::uint64_t address = numbers.back();
  // Part i goes to byte 3 - i counted from the low end: "127.1" gives (127 << 24) + 1, which is
  // 127.0.0.1.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  char text[16];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", unsigned(address >> 24 & 255), unsigned(address >> 16 & 255),
                unsigned(address >> 8 & 255), unsigned(address & 255));
  return std::string(text);
}

// Fills the eight pieces from the left and notes in compress where "::" stood; the pieces after it
// move to the right end once the whole input is read. Takes the text without its brackets.
std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view input) {
  std::array<std::uint16_t, 8> address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  // Gives -1 past the end, so the code below can look ahead without its own bounds checks.
  const auto at = [&](std::size_t i) -> int { return i < input.size() ? static_cast<unsigned char>(input[i]) : -1; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    // "::" uses up one piece, which stays zero, so it stands for at least one zero piece.
    compress = ++piece;
  }
  while (at(p) != -1) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      // A second "::" would leave the number of zeros on each side undecided.
      if (compress) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && at(p) != -1 && is_hex(static_cast<char>(at(p)))) {
      value = value * 16 + hex_value(static_cast<char>(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      // The digits just read as hexadecimal belong to a dotted IPv4 tail, so go back and read them
      // as decimal.
      p -= length;
      // The tail takes two pieces, so it can start at piece 6 at the latest.
      if (piece > 6) return std::nullopt;
      int seen = 0;
      while (at(p) != -1) {
        if (seen > 0) {
          // Each number after the first needs a dot before it, and whatever follows the fourth
          // number is refused.
          if (at(p) == '.' && seen < 4) ++p;
          else return std::nullopt;
        }
        if (at(p) == -1 || !is_digit(static_cast<char>(at(p)))) return std::nullopt;
        std::optional<unsigned> part;
        while (at(p) != -1 && is_digit(static_cast<char>(at(p)))) {
          const unsigned digit = at(p) - '0';
          if (!part) part = digit;
          else if (*part == 0) return std::nullopt;
          else part = *part * 10 + digit;
          if (*part > 255) return std::nullopt;
          ++p;
        }
        // Two decimal numbers share one piece: 192 and then 168 give 192 * 256 + 168 = 0xC0A8. The
        // piece index moves on after the second and the fourth number.
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *part);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return std::nullopt;
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A single colon at the end is refused; for "1::" the next character is the second colon,
      // which the top of the loop handles.
      if (at(p) == -1) return std::nullopt;
    } else if (at(p) != -1) {
      return std::nullopt;
    }
    address[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress) {
    // For "1::2", compress is 2 and piece is 3, so one value has to move: address[2] is swapped
    // with address[7], leaving zeros between. Working from the right end keeps the order of the
    // moved pieces.
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

// Lower-case hexadecimal pieces, the first longest run of two or more zero pieces written as "::".
std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
  std::optional<std::size_t> compress;
  // Starting at 1 keeps a lone zero piece from being shortened, and the strict comparison below
  // keeps the first of two equally long runs.
  std::size_t best = 1;
  for (std::size_t i = 0; i < 8;) {
    std::size_t run = 0;
    while (i + run < 8 && address[i + run] == 0) ++run;
    if (run > best) {
      best = run;
      compress = i;
    }
    i += run == 0 ? 1 : run;
  }
  std::string out = "[";
  bool ignore_zero = false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (ignore_zero && address[i] == 0) continue;
    ignore_zero = false;
    if (compress == i) {
      // A piece before the run has already written one colon, so one more completes "::"; at the
      // start of the address both are needed.
      out += i == 0 ? "::" : ":";
      ignore_zero = true;
      continue;
    }
    char piece[8];
    std::snprintf(piece, sizeof piece, "%x", address[i]);
    out += piece;
    if (i != 7) out += ':';
  }
  return out + "]";
}

// UTS #46 ToASCII, non-transitional, with the joiner and bidi checks and without the hyphen and DNS
// length checks.
std::optional<std::string> domain_to_ascii(std::string_view domain) {
  const bool ascii = std::all_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  bool punycode = false;
  for (const auto label : split_dots(domain)) punycode = punycode || (label.size() >= 4 && iequals(label.substr(0, 4), "xn--"));
  // Plain ASCII needs no mapping beyond lower case. A label starting with "xn--" still goes
  // through ICU, which checks that its encoded form is valid.
  if (ascii && !punycode) return lowered(domain);

  // Opened on first use and kept for the life of the process; the language makes this
  // initialisation happen once even with concurrent callers. A failed open is remembered too, and
  // each later domain that needs ICU is then refused.
  static UIDNA* const idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    return uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                               UIDNA_NONTRANSITIONAL_TO_UNICODE,
                           &status);
  }();
  if (idna == nullptr) return std::nullopt;
  std::string out(domain.size() * 4 + 64, '\0');
  UErrorCode status = U_ZERO_ERROR;
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  const auto length = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<std::int32_t>(domain.size()), out.data(),
                                             static_cast<std::int32_t>(out.size()), &info, &status);
  // A result too long for the buffer also sets a failing status, so a truncated name is not
  // returned.
  if (U_FAILURE(status)) return std::nullopt;
  constexpr std::uint32_t ignored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
                                    UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  // Faults in the domain itself arrive in info.errors while status still reports success, so both
  // have to be checked.
  if ((info.errors & ~ignored) != 0) return std::nullopt;
  out.resize(static_cast<std::size_t>(length));
  if (out.empty()) return std::nullopt;
  return out;
}

struct ParsedHost {
  std::string text;
  WebUrl::HostKind kind;
};

// The order matters: escapes are decoded first, then the name is mapped, and the forbidden
// characters and the IPv4 form are judged on the mapped result. Mapping can create both, as when a
// full-width "／" becomes "/" or full-width digits become ASCII ones.
std::optional<ParsedHost> parse_host(std::string_view input) {
  if (input.empty()) return std::nullopt;
  if (input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return std::nullopt;
    const auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::nullopt;
    return ParsedHost{serialize_ipv6(*address), WebUrl::HostKind::ipv6};
  }
  const std::string domain = percent_decode(input);
  if (!valid_utf8(domain)) return std::nullopt;
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return std::nullopt;
  if (std::any_of(ascii->begin(), ascii->end(), [](char c) { return forbidden_domain_code_point(static_cast<unsigned char>(c)); }))
    return std::nullopt;
  if (ends_in_number(*ascii)) {
    auto ipv4 = parse_ipv4(*ascii);
    if (!ipv4) return std::nullopt;
    return ParsedHost{std::move(*ipv4), WebUrl::HostKind::ipv4};
  }
  return ParsedHost{std::move(*ascii), WebUrl::HostKind::domain};
}

// ---- Paths ----

bool single_dot(std::string_view s) { return s == "." || iequals(s, "%2e"); }
// The escaped spellings must be recognised here because percent_encode leaves "%2e" untouched;
// otherwise they would remain in the path as ordinary segments.
bool double_dot(std::string_view s) {
  return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
}

// The path after the authority (starting with "/" or "\", or empty), as "/"-joined segments.
std::string parse_path(std::string_view input) {
  if (!input.empty() && (input.front() == '/' || input.front() == '\\')) input.remove_prefix(1);
  std::vector<std::string> segments;
  while (true) {
    const auto slash = input.find_first_of("/\\");
    const bool last = slash == std::string_view::npos;
    const std::string segment = percent_encode(input.substr(0, slash), path_set);
    if (double_dot(segment)) {
      // ".." at the root has nothing to remove and is dropped, so a path cannot climb above "/".
      if (!segments.empty()) segments.pop_back();
      // A dot segment at the end leaves an empty one behind to keep the final slash: "/a/b/.."
      // becomes "/a/", not "/a".
      if (last) segments.emplace_back();
    } else if (single_dot(segment)) {
      if (last) segments.emplace_back();
    } else {
      segments.push_back(segment);
    }
    if (last) break;
    input.remove_prefix(slash + 1);
  }
  std::string out;
  // An empty input still yields one empty segment, so the result is "/".
  for (const auto& segment : segments) out += "/" + segment;
  return out;
}

}  // namespace

std::optional<WebUrl> WebUrl::parse(std::string_view text) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  std::string input;
  input.reserve(text.size());
  // Tabs and line breaks go before the splitting starts, so one placed inside the scheme or host
  // cannot change where the parts are cut.
  for (const char c : text)
    if (c != '\t' && c != '\n' && c != '\r') input += c;
  // rest and the views cut from it point into input, which must stay unchanged until parse
  // returns; the fields of url hold their own copies.
  std::string_view rest = input;

  std::size_t i = 0;
  if (rest.empty() || !is_alpha(rest[0])) return std::nullopt;
  while (i < rest.size() && (is_alpha(rest[i]) || is_digit(rest[i]) || rest[i] == '+' || rest[i] == '-' || rest[i] == '.')) ++i;
  if (i >= rest.size() || rest[i] != ':') return std::nullopt;
  WebUrl url;
  url.scheme = lowered(rest.substr(0, i));
  if (url.scheme != "http" && url.scheme != "https") return std::nullopt;
  rest.remove_prefix(i + 1);
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);

  const std::string_view authority = rest.substr(0, rest.find_first_of("/\\?#"));
  rest.remove_prefix(authority.size());
  std::string_view host_port = authority;
  // Searching from the right makes the last "@" the divider: "a@b@host" has host "host" and user
  // name "a%40b".
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    host_port = authority.substr(at + 1);
    if (host_port.empty()) return std::nullopt;
    const auto colon = userinfo.find(':');
    url.username = percent_encode(userinfo.substr(0, colon), userinfo_set);
    if (colon != std::string_view::npos) url.password = percent_encode(userinfo.substr(colon + 1), userinfo_set);
  }

  std::size_t host_end = 0;
  // Colons between brackets belong to an IPv6 address; the first one outside them starts the port.
  for (bool in_brackets = false; host_end < host_port.size(); ++host_end) {
    const char c = host_port[host_end];
    if (c == '[') in_brackets = true;
    if (c == ']') in_brackets = false;
    if (c == ':' && !in_brackets) break;
  }
  auto host = parse_host(host_port.substr(0, host_end));
  if (!host) return std::nullopt;
  url.host = std::move(host->text);
  url.host_kind = host->kind;
  if (host_end < host_port.size()) {
    const std::string_view digits = host_port.substr(host_end + 1);
    if (!std::all_of(digits.begin(), digits.end(), is_digit)) return std::nullopt;
    // A colon with no digits after it is accepted and leaves the port absent.
    if (!digits.empty()) {
      std::uint32_t port = 0;
      for (const char c : digits) {
        port = port * 10 + static_cast<std::uint32_t>(c - '0');
        // Checking after each digit keeps the value at 655359 or less, so a long run of digits
        // cannot wrap around to a valid port.
        if (port > 65535) return std::nullopt;
      }
      const std::uint32_t default_port = url.scheme == "http" ? 80 : 443;
      if (port != default_port) url.port = static_cast<std::uint16_t>(port);
    }
  }

  // The fragment is cut off before the query is looked for, because a "?" after "#" belongs to the
  // fragment.
  const auto hash = rest.find('#');
  if (hash != std::string_view::npos) {
    url.fragment = percent_encode(rest.substr(hash + 1), fragment_set);
    rest = rest.substr(0, hash);
  }
  const auto question = rest.find('?');
  if (question != std::string_view::npos) {
    url.query = percent_encode(rest.substr(question + 1), special_query_set);
    rest = rest.substr(0, question);
  }
  url.path = parse_path(rest);
  return url;
}

std::optional<IpAddress> WebUrl::ip() const {
  if (host_kind == HostKind::ipv4) return IpAddress::parse(host);
  // host keeps its brackets for writing URLs, while the address between them is what gets parsed.
  if (host_kind == HostKind::ipv6) return IpAddress::parse(std::string_view(host).substr(1, host.size() - 2));
  return std::nullopt;
}

std::string WebUrl::request_url() const {
  std::string out = scheme + "://";
  // A password without a user name still needs this part, written as ":password@".
  if (!username.empty() || !password.empty()) {
    out += username;
    if (!password.empty()) out += ":" + password;
    out += "@";
  }
  out += host;
  if (port) out.append(":").append(std::to_string(*port));
  out += path;
  if (query) out += "?" + *query;
  return out;
}

namespace {

// Appends to out. It takes raw text, not escaped text: "%" is encoded as well, so "%20" comes out
// as "%2520".
void form_encode(std::string& out, std::string_view text) {
  static constexpr char digits[] = "0123456789ABCDEF";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_alpha(ch) || is_digit(ch) || ch == '*' || ch == '-' || ch == '.' || ch == '_') {
      out += ch;
    } else if (ch == ' ') {
      out += '+';
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
}

template <class Pairs>
std::string form_encode_pairs(const Pairs& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    // Each pair writes at least "=", so out is empty just before the first pair, even when names
    // and values are empty.
    if (!out.empty()) out += '&';
    form_encode(out, name);
    out += '=';
    form_encode(out, value);
  }
  return out;
}

}  // namespace

std::string form_urlencoded(std::initializer_list<std::pair<std::string_view, std::string_view>> pairs) {
  return form_encode_pairs(pairs);
}

std::string form_urlencoded(const std::vector<std::pair<std::string, std::string>>& pairs) {
  return form_encode_pairs(pairs);
}

std::string WebUrl::href() const {
  std::string out = request_url();
  if (fragment) out += "#" + *fragment;
  return out;
}

}  // namespace tovik
