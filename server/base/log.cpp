/*
 * Filters log lines by one process-wide level and writes them to stdout or stderr. The level is
 * parsed from a setting string, held in an atomic and read on each info or debug call, while
 * errors skip the check. Every line passes through write_line, which escapes it and flushes.
 */
#include "server/base/log.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace tovik::log {
namespace {

// Relaxed access is enough for the filter, because no other data is published through this value.
std::atomic<Level> lowest_level{Level::info};

std::optional<Level> level_named(std::string_view name) {
  if (name == "trace" || name == "debug") return Level::debug;
  if (name == "info") return Level::info;
  if (name == "warn" || name == "error" || name == "off") return Level::error;
  return std::nullopt;
}

// A control character (below 0x20, and DEL) as a visible escape, so that text from outside (an
// address, a name, a remote answer) can neither start a forged line nor steer a terminal.
void append_escaped(std::string& out, char c) {
  static constexpr char hex[] = "0123456789abcdef";
  switch (c) {
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    default: break;
  }
  const auto byte = static_cast<unsigned char>(c);
  out += "\\x";
  out += hex[byte >> 4];
  out += hex[byte & 15];
}

void write_line(std::FILE* stream, std::string_view text) {
  std::string whole;
  whole.reserve(text.size() + 1);
  for (const char c : text) {
    // Plain char may be signed; without the cast, UTF-8 bytes from 0x80 up could compare as
    // negative and be escaped as controls.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      append_escaped(whole, c);
    } else {
      whole.push_back(c);
    }
  }
  whole.push_back('\n');
  std::fwrite(whole.data(), 1, whole.size(), stream);
  std::fflush(stream);
}

}  // namespace

// "warn,tovik_server=debug" sets by_default to error, then for_server to debug, and debug is
// returned. A later recognised item replaces an earlier one, an unknown name changes nothing, and
// spaces are not trimmed.
Level level_from_setting(std::optional<std::string_view> setting) {
  std::optional<Level> by_default;
  std::optional<Level> for_server;
  std::string_view rest = setting.value_or("");
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    const std::string_view item = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    const auto equals = item.find('=');
    if (equals == std::string_view::npos) {
      if (auto level = level_named(item)) by_default = level;
    } else if (item.substr(0, equals) == "tovik_server") {
      if (auto level = level_named(item.substr(equals + 1))) for_server = level;
    }
  }
  return for_server.value_or(by_default.value_or(Level::info));
}

void set_level(Level lowest) { lowest_level.store(lowest, std::memory_order_relaxed); }

void configure_from_env() {
  const char* setting = std::getenv("TOVIK_LOG");
  set_level(level_from_setting(setting ? std::optional<std::string_view>(setting) : std::nullopt));
}

bool enabled(Level level) { return level >= lowest_level.load(std::memory_order_relaxed); }

void error(std::string_view text) { write_line(stderr, text); }

void info(std::string_view text) {
  if (enabled(Level::info)) write_line(stdout, text);
}

void debug(std::string_view text) {
  if (enabled(Level::debug)) write_line(stdout, text);
}

// The exchange installs the new level and fetches the old in one step. It affects all threads, so
// overlapping scopes must end in reverse order.
ScopedLevel::ScopedLevel(Level level) : previous_(lowest_level.exchange(level)) {}

ScopedLevel::~ScopedLevel() { set_level(previous_); }

}  // namespace tovik::log
