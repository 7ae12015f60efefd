/*
 * Prepares text on its way into the log and reads it back out. Incoming messages are cut to a byte
 * limit and then escaped, so each stays on one line. Reading goes the other way: only the end of
 * the file is loaded, aligned to a character start, checked as UTF-8, cut to a number of
 * characters and finally masked. The functions keep no state between calls.
 */
#include "desktop/core/log_text.hpp"

#include <fstream>
#include <system_error>

#include <fmt/core.h>

#include "desktop/core/utf8.hpp"
#include "server/base/text.hpp"

namespace tovik_app {
namespace {

constexpr std::size_t tail_max_chars = 16'000;
constexpr std::size_t tail_default_chars = 12'000;

bool is_jwt_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Position of `needle` (lower-case ASCII) in `text` ignoring ASCII case, at or after `from`.
std::size_t find_ignoring_case(std::string_view text, std::string_view needle, std::size_t from) {
  if (needle.size() > text.size()) return std::string_view::npos;
  for (std::size_t i = from; i + needle.size() <= text.size(); ++i) {
    std::size_t j = 0;
    while (j < needle.size() && ascii_lower(text[i + j]) == needle[j]) ++j;
    if (j == needle.size()) return i;
  }
  return std::string_view::npos;
}

std::string mask_signed_tokens(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (true) {
    const std::size_t start = text.find("eyJ", pos);
    if (start == std::string_view::npos) break;
    out.append(text.substr(pos, start - pos));
    std::size_t end = start;
    std::size_t dots = 0;
    // The run contains at least "eyJ" itself, so `end` moves past `start` and the outer loop
    // advances.
    while (end < text.size() && is_jwt_char(text[end])) {
      if (text[end] == '.') ++dots;
      ++end;
    }
    const std::string_view run = text.substr(start, end - start);
    if (run.size() >= 41 && dots >= 2) {
      out += "[redacted-jwt]";
    } else {
      out.append(run);
    }
    pos = end;
  }
  out.append(text.substr(pos));
  return out;
}

bool ends_value(char c) {
  return c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '"' || c == '&' || c == '\'';
}

std::string mask_assignments(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (true) {
    const std::size_t token_at = find_ignoring_case(text, "token=", pos);
    const std::size_t key_at = find_ignoring_case(text, "key=", pos);
    const std::size_t token_end = token_at == std::string_view::npos ? std::string_view::npos : token_at + 6;
    const std::size_t key_end = key_at == std::string_view::npos ? std::string_view::npos : key_at + 4;
    // npos is the largest value, so min picks the marker that was found, or npos when neither was.
    // In "token=a&key=b" the ends are 6 and 12; the value at 6 is masked first, giving
    // "token=[redacted]&key=[redacted]" after the second round.
    const std::size_t value_start = std::min(token_end, key_end);
    if (value_start == std::string_view::npos) break;
    out.append(text.substr(pos, value_start - pos));
    std::size_t value_end = value_start;
    while (value_end < text.size() && !ends_value(text[value_end])) ++value_end;
    if (value_end > value_start) out += "[redacted]";
    pos = value_end;
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace

std::string_view cut_to_bytes(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // text[end] is the first byte left out; if it continues a character, the cut moves back to that
  // character's start. "aé" is 3 bytes, so a limit of 2 gives "a".
  std::size_t end = max_bytes;
  while (end > 0 && utf8::is_continuation(static_cast<unsigned char>(text[end]))) --end;
  return text.substr(0, end);
}

std::string escape_for_log(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  utf8::for_each_scalar(tovik::text::to_valid_utf8(text), [&](char32_t scalar, std::string_view bytes) {
    switch (scalar) {
      case '\n': out += "\\n"; return;
      case '\r': out += "\\r"; return;
      case '\t': out += "\\t"; return;
      // Doubling the backslash keeps a typed backslash and n apart from an escaped line end.
      case '\\': out += "\\\\"; return;
      default: break;
    }
    if (scalar < 0x20 || scalar == 0x7f) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(scalar));
    } else if (scalar >= 0x80 && scalar <= 0x9f) {
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(scalar));
    } else {
      out.append(bytes);
    }
  });
  return out;
}

Level forwarded_level(std::string_view level) {
  if (level == "error") return Level::error;
  if (level == "warn") return Level::warn;
  return Level::info;
}

std::string forwarded_line(std::string_view message) {
  // The limit applies before escaping, so the line can be longer: 2000 line feeds become 4000
  // bytes after the prefix.
  return "[webview] " + escape_for_log(cut_to_bytes(message, forwarded_max_bytes));
}

std::size_t tail_length(std::optional<std::uint64_t> max_chars) {
  if (!max_chars) return tail_default_chars;
  return static_cast<std::size_t>(std::min<std::uint64_t>(*max_chars, tail_max_chars));
}

std::string_view last_chars(std::string_view text, std::size_t count) {
  std::size_t start = text.size();
  std::size_t kept = 0;
  while (start > 0 && kept < count) {
    --start;
    while (start > 0 && utf8::is_continuation(static_cast<unsigned char>(text[start]))) --start;
    ++kept;
  }
  return text.substr(start);
}

// Signed tokens go first; a long enough value in "token=eyJ..." turns into "token=[redacted-jwt]"
// and then "token=[redacted]".
std::string mask_credentials(std::string_view text) { return mask_assignments(mask_signed_tokens(text)); }

std::string read_log_tail(const std::filesystem::path& logs_dir, std::optional<std::uint64_t> max_chars) {
  const std::size_t count = tail_length(max_chars);
  if (count == 0) return {};
  std::ifstream file(logs_dir / "tovik.log", std::ios::binary);
  if (!file) return {};
  // A character takes at most four bytes; three more let the cut land on a character start.
  const std::streamoff wanted = static_cast<std::streamoff>(count) * 4 + 3;
  file.seekg(0, std::ios::end);
  const std::streamoff size = file.tellg();
  if (size < 0) return {};
  const std::streamoff start = size > wanted ? size - wanted : 0;
  file.seekg(start);
  std::string bytes(static_cast<std::size_t>(size - start), '\0');
  // A short read, such as when the file shrinks after its size was taken, fails and gives the
  // empty text.
  if (!file.read(bytes.data(), static_cast<std::streamsize>(bytes.size()))) return {};
  std::string_view view = bytes;
  // A read from mid-file may begin inside a character, which leaves at most three continuation
  // bytes to drop. A fourth would stay and fail the UTF-8 check below.
  if (start > 0) {
    std::size_t skip = 0;
    while (skip < view.size() && skip < 3 && utf8::is_continuation(static_cast<unsigned char>(view[skip]))) ++skip;
    view.remove_prefix(skip);
  }
  if (!tovik::text::is_valid_utf8(view)) return {};
  // The count applies before masking, so the result can be shorter or longer than `count`.
  return mask_credentials(last_chars(view, count));
}

}  // namespace tovik_app
