#pragma once

// Drives a real tovik-desktop-fixture (TOVIK_DESKTOP_BIN) in the session run-in-session.sh made:
// its own data folder, the test remote control, and helpers that run script in its pages.
//
//   HostProcess host({.data_home = dir.path()});
//   host.wait_for_page();
//   auto title = host.eval("return document.title;");           // a JSON value
//   auto answer = host.invoke("get_secret", {{"name", "access_token"}});   // {ok, value | error}
//   EXPECT_TRUE(host.log().contains("Tovik starting (v0.8.10)"));
//
// The destructor ends the process (SIGTERM, then SIGKILL) when it still runs.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace tovik_app::test {

using EnvList = std::vector<std::pair<std::string, std::string>>;

struct HostOptions {
  std::filesystem::path data_home;  // becomes XDG_DATA_HOME
  EnvList env = {};                 // added to (or replacing) the test's own environment
  std::vector<std::string> args = {};  // after the program name
};

// The result of one native command called from the page.
struct Invoked {
  bool ok = false;
  boost::json::value value;  // the result when ok
  std::string error;         // the rejection text otherwise
};

class HostProcess {
 public:
  explicit HostProcess(HostOptions options);
  ~HostProcess();
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;

  // Waits until the main page has loaded with its bridge; fails the test otherwise.
  void wait_for_page(std::string_view window = "main");
  // Runs `body` as an async function in the window's page and returns its JSON result; a script
  // error fails the test and gives null.
  boost::json::value eval(std::string_view body, std::string_view window = "main");
  Invoked invoke(std::string_view command, const boost::json::object& args = {}, std::string_view window = "main");
  // Calls a command that may end or restart the host before it can answer (window_close,
  // process_restart); the answer, if any, is dropped.
  void invoke_and_let_go(std::string_view command, std::string_view window = "main");
  std::optional<std::uint64_t> xid(std::string_view window);

  // The exit status once the process ended by itself within `timeout`; nullopt otherwise.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);
  bool running();

  std::filesystem::path data_folder() const { return options_.data_home / "com.tovik.app"; }
  std::string log() const;     // logs/tovik.log
  std::string output() const;  // standard output and error so far

 private:
  std::optional<boost::json::value> request(const boost::json::object& message);
  bool connect();

  HostOptions options_;
  std::filesystem::path socket_path_;
  std::filesystem::path output_path_;
  pid_t pid_ = -1;
  int status_ = -1;
  int control_ = -1;
  std::string pending_;
};

// The binary under test (TOVIK_DESKTOP_BIN).
std::string desktop_binary();

// Runs another launch of the binary with `args` and the same data home; returns its exit status,
// or nullopt when it did not end within `timeout`.
std::optional<int> run_second_launch(const HostOptions& options, std::chrono::milliseconds timeout);

// Polls `done` every 50 ms until it holds or `timeout` passes.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(20));

// Output of a shell command.
std::string command_output(const std::string& command);

}  // namespace tovik_app::test
