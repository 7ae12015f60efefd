#pragma once

// The server's log: one line per event on stderr, written whole and flushed at once, so that lines
// of different threads never run into each other.
//
//   log::line("badge grant {} for {} failed: {}", badge_id, user_id, error.message);
//   log::line(text);                       // a finished line, given without its newline
//
// Every fixed line keeps its exact text: tests and operators look for them.

#include <string_view>
#include <utility>

#include <fmt/core.h>

namespace tovik::log {

// Writes `text` and a newline to stderr in one call.
void line(std::string_view text);

template <class... Args>
  requires(sizeof...(Args) > 0)
void line(fmt::format_string<Args...> format, Args&&... args) {
  line(std::string_view(fmt::format(format, std::forward<Args>(args)...)));
}

}  // namespace tovik::log
