#pragma once

// Texts that cross into and out of the host log: lines forwarded from the web client, and the
// masked tail of the log file that the web client may read back.
//
//   log_record(forwarded_level(level), "tovik_app", forwarded_line(message));
//   std::string tail = mask_credentials(last_chars(file_text, tail_length(max_chars)));

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/core/log.hpp"

namespace tovik_app {

inline constexpr std::size_t forwarded_max_bytes = 2000;

// The longest prefix of `text` of at most `max_bytes` bytes that ends on a character boundary.
std::string_view cut_to_bytes(std::string_view text, std::size_t max_bytes);

// `text` made safe for one log line: line ends, tabs and other C0 and C1 control characters and
// DEL written as escapes ("\n", "\r", "\t", "\x1b", "\u{85}"), backslashes doubled, and invalid
// UTF-8 replaced by U+FFFD.
std::string escape_for_log(std::string_view text);

// "error" and "warn" (exactly) keep their level; every other text logs at info.
Level forwarded_level(std::string_view level);

// "[webview] " followed by the message cut to 2000 bytes, then escaped.
std::string forwarded_line(std::string_view message);

// Characters (Unicode scalar values) kept by read_log_tail: min(max_chars, 16000), or 12000 when
// no maximum is given.
std::size_t tail_length(std::optional<std::uint64_t> max_chars);

// The last `count` characters of valid UTF-8 `text`, or all of it when shorter.
std::string_view last_chars(std::string_view text, std::size_t count);

// Masks credentials, in this order: every run of ASCII letters, digits, ".", "_" and "-" that
// starts at "eyJ", is at least 41 characters long and holds at least two "." becomes
// "[redacted-jwt]"; then the non-empty value after each "token=" or "key=" (any case), up to a tab,
// line end, space, quote or "&", becomes "[redacted]". When both markers occur the one that ends
// first is taken.
std::string mask_credentials(std::string_view text);

// The masked tail of "tovik.log" in `logs_dir` (the rotated ".old" file is never read). A missing
// file or a tail that is not valid UTF-8 gives the empty text. Only the end of the file is read.
std::string read_log_tail(const std::filesystem::path& logs_dir, std::optional<std::uint64_t> max_chars);

}  // namespace tovik_app
