#pragma once

// The native command table: every command a page may invoke, one row each, grouped by the file
// that implements them. Adding a command is one row in its group's list.
//
//   const Command* row = find_command("show_toast");
//
// Groups: windows (toast, voice overlay, main window), app (log, downloads, permissions,
// keychain, flags), streaming (screen capture and sharing) and shell (the window, event,
// deep-link, process, shell-open, updater and application operations the pages may use, named
// "<group>_<command>": "window_minimize", "updater_check", ...). A name with one of the shell's
// group prefixes that is not in the table (such as "window_set_position") is refused as not
// allowed; any other unknown name as unknown.

#include <string_view>
#include <vector>

#include "desktop/core/commands.hpp"
#include "desktop/host/host.hpp"

namespace tovik_app {

using Command = CommandRow<Call>;

std::vector<Command> window_commands();
std::vector<Command> app_commands();
std::vector<Command> streaming_commands();
std::vector<Command> shell_commands();

const std::vector<Command>& command_table();
const Command* find_command(std::string_view name);
std::string refusal_for_unknown(std::string_view name);

}  // namespace tovik_app
