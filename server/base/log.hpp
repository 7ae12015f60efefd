#pragma once

// The server's log: one line per event, written whole and flushed at once, so that lines of
// different threads never run into each other.
//
//   log::error("badge grant {} for {} failed: {}", badge_id, user_id, error.message);   // stderr
//   log::info("Tovik server listening on {}", address);                                // stdout
//   log::debug(text);                      // stdout, only when TOVIK_LOG asks for debug
//   if (log::enabled(log::Level::debug)) { ...build a costly diagnostic... }
//
// Three levels. Errors and warnings (`error`) go to standard error and are always written. Info
// (`info`) goes to standard output: start-up and the states an operator needs to know of. Debug
// (`debug`) goes to standard output too, but only when the level is lowered to it: diagnostics of
// every connection and voice event, which would drown everything else. The level comes from
// TOVIK_LOG (see `level_from_setting`); `configure_from_env` reads it once at start.
//
// Every fixed line keeps its exact text and its stream: tests and operators look for them. No
// line carries a secret, token, code or key. Control characters in a line (below 0x20, and DEL)
// are written escaped ("\n", "\r", "\t", else "\x1b" and the like), so each call is one line.

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include <fmt/core.h>

namespace tovik::log {

enum class Level : std::uint8_t { debug, info, error };

// The level that TOVIK_LOG names. The setting is the desktop host's filter: a default level and
// per-target levels after commas ("warn,tovik_server=debug"); the target "tovik_server" wins over the
// default. "trace" and "debug" give debug; "info" info; "warn", "error" and "off" leave only errors
// and warnings, which are never dropped. Unset or unknown: info.
Level level_from_setting(std::optional<std::string_view> setting);

// Sets the lowest level written (info until then).
void set_level(Level lowest);
// Sets it from TOVIK_LOG.
void configure_from_env();
bool enabled(Level level);

// Writes `text` and a newline to stderr in one call.
void error(std::string_view text);
// Writes `text` and a newline to stdout in one call, unless the level is above info.
void info(std::string_view text);
// Writes `text` and a newline to stdout in one call, only at the debug level.
void debug(std::string_view text);

template <class... Args>
  requires(sizeof...(Args) > 0)
void error(fmt::format_string<Args...> format, Args&&... args) {
  error(std::string_view(fmt::format(format, std::forward<Args>(args)...)));
}

template <class... Args>
  requires(sizeof...(Args) > 0)
void info(fmt::format_string<Args...> format, Args&&... args) {
  if (enabled(Level::info)) info(std::string_view(fmt::format(format, std::forward<Args>(args)...)));
}

template <class... Args>
  requires(sizeof...(Args) > 0)
void debug(fmt::format_string<Args...> format, Args&&... args) {
  if (enabled(Level::debug)) debug(std::string_view(fmt::format(format, std::forward<Args>(args)...)));
}

// Lowers or raises the level for one scope (tests), putting the previous one back after it.
class ScopedLevel {
 public:
  explicit ScopedLevel(Level level);
  ~ScopedLevel();
  ScopedLevel(const ScopedLevel&) = delete;
  ScopedLevel& operator=(const ScopedLevel&) = delete;

 private:
  Level previous_;
};

}  // namespace tovik::log
