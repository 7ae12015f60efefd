/*
 * Joins the four groups' rows into one list and indexes it by name, so that dispatch_call can turn
 * a command name into its row. Both are static and built on first use.
 */
#include "desktop/host/command_table.hpp"

#include <string>
#include <unordered_map>

namespace tovik_app {

const std::vector<Command>& command_table() {
  static const std::vector<Command> table = [] {
    std::vector<Command> rows;
    for (auto group : {window_commands(), app_commands(), streaming_commands(), shell_commands()}) {
      rows.insert(rows.end(), group.begin(), group.end());
    }
    return rows;
  }();
  return table;
}

const Command* find_command(std::string_view name) {
  static const std::unordered_map<std::string_view, const Command*> by_name = [] {
    std::unordered_map<std::string_view, const Command*> map;
    // emplace keeps the first row when a name occurs twice. The pointers stay valid because the
    // list is not changed after it is built.
    for (const Command& row : command_table()) map.emplace(row.name, &row);
    return map;
  }();
  const auto found = by_name.find(name);
  return found == by_name.end() ? nullptr : found->second;
}

std::string refusal_for_unknown(std::string_view name) {
  for (std::string_view group : {"app_", "event_", "window_", "webview_", "deep_link_", "process_", "shell_",
                                 "updater_"}) {
    if (name.starts_with(group)) return command_not_allowed(name);
  }
  return unknown_command(name);
}

}  // namespace tovik_app
