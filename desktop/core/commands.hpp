#pragma once

// Native commands: one row per command (name, mode, argument keys with their types, operation),
// the checks every call passes before its operation runs, and typed access to the arguments.
//
//   CommandRow<Host> row{.name = "show_toast", .mode = Mode::async,
//                        .args = {{"corner", ArgType::text}, {"payload", ArgType::json}},
//                        .run = show_toast};
//   auto args = read_args(row.name, row.args, call_arguments);   // error text: nothing runs
//   CommandResult result = row.run(*args, host);                 // a JSON value or an error text
//
//   CommandResult show_toast(const Args& args, Host& host) {
//     std::string_view corner = args.text("corner");              // checked before the call
//     ...
//   }
//
// A call's arguments are one JSON object with camelCase keys (null or absent: no arguments). A
// missing required key or a value of the wrong type refuses the call with a text naming the key
// and the command; an optional key that is missing or null counts as absent; other keys are
// ignored. Synchronous rows run on the main thread inside the call; asynchronous ones on the task
// pool, answering when they finish; rows that may wait long (connecting, downloading) on a thread
// of their own, so they never hold the pool; deferred rows start on the main thread and answer
// later through their completion (a dialog waits for the user there without holding a thread).

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace tovik_app {

enum class ArgType : std::uint8_t {
  text,
  boolean,
  u32,
  u64,
  number,       // any JSON number
  json,         // any JSON value
  text_list,    // array of texts
  byte_list,    // array of numbers 0 to 255
  object_list,  // array of objects
  channel,      // a text: the event name under which the host sends the channel's messages
};

struct ArgSpec {
  std::string_view key;
  ArgType type;
  bool required = true;
};

enum class Mode : std::uint8_t { sync, async, own_thread, deferred };

using CommandResult = std::expected<boost::json::value, std::string>;
// How a deferred row answers: once, from any thread.
using Completion = std::function<void(CommandResult)>;

// Arguments that passed read_args; each accessor expects a key declared with that type.
class Args {
 public:
  explicit Args(boost::json::object object) : object_(std::move(object)) {}

  std::string_view text(std::string_view key) const;
  std::optional<std::string_view> optional_text(std::string_view key) const;
  bool boolean(std::string_view key) const;
  std::optional<bool> optional_boolean(std::string_view key) const;
  std::uint64_t number(std::string_view key) const;
  std::optional<std::uint64_t> optional_number(std::string_view key) const;
  double real(std::string_view key) const;
  const boost::json::value& json(std::string_view key) const;  // null when absent
  std::vector<std::string> texts(std::string_view key) const;
  std::string bytes(std::string_view key) const;

 private:
  const boost::json::value* find(std::string_view key) const;
  boost::json::object object_;
};

template <class Host>
struct CommandRow {
  std::string_view name;
  Mode mode = Mode::sync;
  std::vector<ArgSpec> args;
  CommandResult (*run)(const Args&, Host&) = nullptr;
  void (*begin)(const Args&, Host&, Completion) = nullptr;  // deferred rows, instead of run
};

// Checks `arguments` against `specs`; the error is the refusal text.
std::expected<Args, std::string> read_args(std::string_view command, std::span<const ArgSpec> specs,
                                           const boost::json::value& arguments);

// Texts of the refusals made before a command runs.
std::string unknown_command(std::string_view command);
std::string command_not_allowed(std::string_view command);

}  // namespace tovik_app
