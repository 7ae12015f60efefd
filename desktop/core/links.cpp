/*
 * Vets text that crosses the application's border: launch arguments, URLs for the desktop and file
 * names. Each public function works on its input alone, with no shared state and no required
 * order. Deep links and URLs are refused whole when they hold a space or control character,
 * whereas a file name only has its control bytes removed.
 */
#include "desktop/core/links.hpp"

#include "desktop/core/identity.hpp"

namespace tovik_app {
namespace {

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    // Only `text` is lowered, so `prefix` must already be lower case.
    if (ascii_lower(text[i]) != prefix[i]) return false;
  }
  return true;
}

bool has_space_or_control(std::string_view text) {
  for (unsigned char c : text) {
    if (c <= 0x20 || c == 0x7f) return true;
  }
  return false;
}

}  // namespace

std::vector<std::string> deep_links(std::span<const std::string> arguments) {
  std::vector<std::string> links;
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    const std::string& arg = arguments[i];
    if (arg.size() > deep_link_max_length || has_space_or_control(arg)) continue;
    if (!starts_with_ignoring_case(arg, identity::deep_link_prefix)) continue;
    links.push_back(arg);
  }
  return links;
}

std::string list_notation(std::span<const std::string> arguments) {
  std::string out = "[";
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    if (i > 0) out += ", ";
    out += '"';
    for (char c : arguments[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out + "]";
}

bool opens_externally(std::string_view url) {
  if (has_space_or_control(url)) return false;
  // The prefix is 7 characters long, so a bare "mailto:" is refused.
  if (starts_with_ignoring_case(url, "mailto:")) return url.size() > 7;
  std::string_view rest;
  if (starts_with_ignoring_case(url, "https://")) {
    rest = url.substr(8);
  } else if (starts_with_ignoring_case(url, "http://")) {
    rest = url.substr(7);
  } else {
    return false;
  }
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  const std::string_view host = authority.substr(authority.find('@') == std::string_view::npos ? 0 : authority.find('@') + 1);
  return !host.empty() && host.front() != ':';
}

std::string suggested_file_name(std::string_view name) {
  const auto slash = name.find_last_of("/\\");
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  std::string out;
  // Reading bytes as unsigned keeps those from 0x80 up, so UTF-8 names survive the control test.
  for (unsigned char c : name) {
    if (c >= 0x20 && c != 0x7f) out += static_cast<char>(c);
  }
  if (out.empty() || out == "." || out == "..") return "download";
  return out;
}

}  // namespace tovik_app
