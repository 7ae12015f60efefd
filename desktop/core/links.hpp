#pragma once

// Texts that arrive from outside the application or leave it: launch arguments, deep links, URLs
// handed to the desktop's URL opener and file names suggested in the save dialog.
//
//   auto links = deep_links(argv);                   // ["tovik://invite/abc"]
//   log_info("tovik_app", "second instance launched with args " + list_notation(argv));
//   if (opens_externally(url)) g_app_info_launch_default_for_uri(...);
//   dialog.suggest(suggested_file_name("../../.bashrc"));    // ".bashrc"

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tovik_app {

inline constexpr std::size_t deep_link_max_length = 2048;

// The deep links among a launch's arguments (the first, the program, is skipped): arguments that
// begin with "tovik://" (the scheme in any case), at most 2048 bytes, without spaces or control
// characters. The host does not read them further; the web client does.
std::vector<std::string> deep_links(std::span<const std::string> arguments);

// ["a", "b"]: each argument in double quotes (inner quotes and backslashes escaped), separated by
// ", ", in square brackets.
std::string list_notation(std::span<const std::string> arguments);

// Whether the URL may be given to the desktop's URL opener: an http or https URL with a host, or
// a mailto URL; nothing with spaces or control characters.
bool opens_externally(std::string_view url);

// The base name of a file name from a page: the part after the last "/" or "\\", without control
// characters; "download" when nothing usable is left ("", ".", "..").
std::string suggested_file_name(std::string_view name);

}  // namespace tovik_app
