/*
 * Parses the update manifest, orders versions and matches a signed comment against a release.
 * parse_manifest tests the version with the parser that compare_versions uses, so the version of
 * an accepted manifest can be ordered later. Versions and comments are examined as views into the
 * caller's text, while a Manifest owns its strings. Malformed input comes back as an empty
 * optional or an error text.
 */
#include "desktop/core/update_manifest.hpp"

#include <charconv>
#include <cstdint>
#include <vector>

#include <boost/json/parse.hpp>

namespace tovik_app {
namespace {

#if defined(__x86_64__)
constexpr std::string_view platform_name = "linux-x86_64";
#elif defined(__aarch64__)
constexpr std::string_view platform_name = "linux-aarch64";
#else
// Other processors get a name too; such a build finds a package only if the manifest lists this
// name.
constexpr std::string_view platform_name = "linux-unknown";
#endif

struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  // Empty for a plain release. The views point into the parsed text, which must outlive the
  // Version.
  std::vector<std::string_view> pre;
};

bool is_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::optional<std::uint64_t> number(std::string_view text) {
  // A leading zero is refused here because from_chars would accept "01"; "0" itself passes.
  if (!is_digits(text) || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A value beyond 64 bits, such as 18446744073709551616, fails here instead of wrapping.
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  while (true) {
    const auto at = text.find(separator);
    // Pushed even when empty: "1..2" gives three parts, and the empty middle one lets the caller
    // reject the text.
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

std::optional<Version> parse_version(std::string_view text) {
  if (text.starts_with('v')) text.remove_prefix(1);
  // Build metadata is cut first: in "1.0.0+a-b" the dash belongs to it and must not start a
  // pre-release.
  text = text.substr(0, text.find('+'));
  std::string_view pre;
  if (const auto dash = text.find('-'); dash != std::string_view::npos) {
    pre = text.substr(dash + 1);
    text = text.substr(0, dash);
    // Without this, "1.0.0-" would pass as a plain release, which is also marked by an empty pre.
    if (pre.empty()) return std::nullopt;
  }
  const auto core = split(text, '.');
  if (core.size() != 3) return std::nullopt;
  Version v;
  const auto major = number(core[0]), minor = number(core[1]), patch = number(core[2]);
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major, v.minor = *minor, v.patch = *patch;
  if (!pre.empty()) {
    v.pre = split(pre, '.');
    for (auto id : v.pre) {
      if (id.empty()) return std::nullopt;
    }
  }
  return v;
}

int compare_identifiers(std::string_view a, std::string_view b) {
  const bool a_num = is_digits(a), b_num = is_digits(b);
  if (a_num && b_num) {
    // Digits are compared as text, so their number is not limited to 64 bits: 9 is below 10
    // because it is shorter.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a.compare(b) < 0 ? -1 : a.compare(b) > 0 ? 1 : 0;
  }
  // A numeric identifier ranks below one with other characters: 1.0.0-1 comes before 1.0.0-rc.
  if (a_num != b_num) return a_num ? -1 : 1;
  const int c = a.compare(b);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

std::string text_member(const boost::json::object& object, std::string_view key) {
  // A missing member and one of another type both give "", so a numeric "notes" does not spoil the
  // manifest.
  const auto* value = object.if_contains(key);
  return value && value->is_string() ? std::string(value->get_string()) : std::string();
}

// The value of the one "<key>:" word of a comment; nullopt when there is none, or more than one.
std::optional<std::string_view> comment_word(std::string_view comment, std::string_view key) {
  std::optional<std::string_view> found;
  while (!comment.empty()) {
    const auto start = comment.find_first_not_of(" \t");
    if (start == std::string_view::npos) break;
    comment.remove_prefix(start);
    const auto end = comment.find_first_of(" \t");
    const std::string_view word = comment.substr(0, end);
    // The colon must follow the key directly, so "versions:1" does not count as "version". The
    // size test keeps the index in range.
    if (word.size() > key.size() && word.starts_with(key) && word[key.size()] == ':') {
      if (found) return std::nullopt;
      found = word.substr(key.size() + 1);
    }
    if (end == std::string_view::npos) break;
    comment.remove_prefix(end);
  }
  return found;
}

}  // namespace

const std::string_view package_platform = platform_name;

std::optional<int> compare_versions(std::string_view a, std::string_view b) {
  const auto va = parse_version(a), vb = parse_version(b);
  if (!va || !vb) return std::nullopt;
  if (va->major != vb->major) return va->major < vb->major ? -1 : 1;
  if (va->minor != vb->minor) return va->minor < vb->minor ? -1 : 1;
  if (va->patch != vb->patch) return va->patch < vb->patch ? -1 : 1;
  // At least one side is a plain release here: two releases are equal, and a release ranks above
  // its pre-releases.
  if (va->pre.empty() || vb->pre.empty()) {
    if (va->pre.empty() == vb->pre.empty()) return 0;
    return va->pre.empty() ? 1 : -1;
  }
  for (std::size_t i = 0; i < va->pre.size() && i < vb->pre.size(); ++i) {
    if (const int c = compare_identifiers(va->pre[i], vb->pre[i]); c != 0) return c;
  }
  // All shared identifiers are equal, so the longer list ranks higher: 1.0.0-rc.1 is above
  // 1.0.0-rc.
  if (va->pre.size() == vb->pre.size()) return 0;
  return va->pre.size() < vb->pre.size() ? -1 : 1;
}

std::expected<void, std::string> check_release_comment(std::string_view comment, std::string_view version,
                                                       std::string_view platform) {
  const auto signed_version = comment_word(comment, "version");
  if (!signed_version) return std::unexpected(std::string("the signature does not name one version"));
  // Compared as text, not by precedence: "v0.8.11" does not match "0.8.11", although
  // compare_versions calls them equal.
  if (*signed_version != version) {
    return std::unexpected("the package is signed as version " + std::string(*signed_version) +
                           ", not the manifest's " + std::string(version));
  }
  const auto signed_platform = comment_word(comment, "platform");
  if (!signed_platform) return std::unexpected(std::string("the signature does not name one platform"));
  if (*signed_platform != platform) {
    return std::unexpected("the package is signed for " + std::string(*signed_platform) + ", not " +
                           std::string(platform));
  }
  return {};
}

std::expected<Manifest, std::string> parse_manifest(std::string_view body, std::string_view platform) {
  boost::system::error_code ec;
  const boost::json::value root = boost::json::parse(body, ec);
  if (ec || !root.is_object()) return std::unexpected("the manifest is not a JSON object");
  const auto& object = root.get_object();
  Manifest manifest;
  manifest.version = text_member(object, "version");
  // Comparing the version with itself gives nullopt exactly when it does not parse.
  if (!compare_versions(manifest.version, manifest.version)) {
    return std::unexpected("the manifest has no valid \"version\"");
  }
  manifest.notes = text_member(object, "notes");
  manifest.date = text_member(object, "date");
  const auto* packages = object.if_contains("packages");
  // A manifest with no object for this platform stays valid and leaves package empty; an entry
  // that exists but lacks a member is an error.
  if (packages && packages->is_object()) {
    if (const auto* entry = packages->get_object().if_contains(platform); entry && entry->is_object()) {
      UpdatePackage package{text_member(entry->get_object(), "url"), text_member(entry->get_object(), "signature")};
      if (package.url.empty() || package.signature.empty()) {
        return std::unexpected("the manifest's package for " + std::string(platform) + " lacks \"url\" or \"signature\"");
      }
      manifest.package = std::move(package);
    }
  }
  return manifest;
}

}  // namespace tovik_app
