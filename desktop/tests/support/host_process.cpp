/*
 * Runs the desktop program as a child process and talks to it over a Unix socket, one line of JSON
 * each way. The constructor passes the socket path in the child's environment and sends its output
 * to a file; the connection is made by the first request. Scripts, commands, page waits and window
 * ids all go through that one request call. The process id, the socket and the bytes read ahead
 * are shared by these calls without a lock, so one thread at a time may use a host. A second
 * launch shares only the spawning code and is waited for separately.
 */
#include "desktop/tests/support/host_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <thread>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

extern char** environ;

namespace tovik_app::test {
namespace {

namespace fs = std::filesystem;

// How long the host may take to listen, load a page or answer a request. Each wait ends as soon as
// the host is there; the bound only has to outlast a web view starting on a loaded two-core machine.
constexpr auto host_patience = std::chrono::seconds(60);

// A file that cannot be opened reads as an empty string.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Keeps one value per name, and the extra list wins over the inherited one. Splitting at the first
// equals sign turns "A=b=c" into the name A and the value "b=c".
std::vector<std::string> environment_with(const EnvList& extra) {
  std::map<std::string, std::string> values;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const auto eq = text.find('=');
    if (eq != std::string::npos) values[text.substr(0, eq)] = text.substr(eq + 1);
  }
  for (const auto& [name, value] : extra) values[name] = value;
  std::vector<std::string> out;
  for (const auto& [name, value] : values) out.push_back(name + "=" + value);
  return out;
}

// The order of the list decides which value wins: the caller's variables first, then the data
// folder, then the extra ones.
pid_t spawn(const HostOptions& options, const EnvList& extra, const fs::path& output) {
  EnvList env = options.env;
  env.emplace_back("XDG_DATA_HOME", options.data_home.string());
  env.insert(env.end(), extra.begin(), extra.end());
  const std::vector<std::string> environment = environment_with(env);
  std::vector<std::string> args = {desktop_binary()};
  args.insert(args.end(), options.args.begin(), options.args.end());

  const pid_t pid = ::fork();
  if (pid == 0) {
    // Appends, so the output of an earlier launch with the same data folder is kept.
    const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd >= 0) {
      ::dup2(fd, STDOUT_FILENO);
      ::dup2(fd, STDERR_FILENO);
    }
    // These pointers refer to the strings built before the fork, which must stay unchanged until
    // execve; both arrays have to end in a null pointer.
    std::vector<char*> argv, envp;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  return pid;
}

}  // namespace

// The result goes to execve, which does not search PATH, so it has to be a path that works from
// the current directory. Otherwise the child exits with 127.
std::string desktop_binary() {
  const char* bin = std::getenv("TOVIK_DESKTOP_BIN");
  return bin ? bin : "tovik-desktop-fixture";
}

// The last check after the deadline catches a change during the final sleep and means a zero
// timeout still tests once. A slow condition can overrun the timeout, since it is not interrupted.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

std::string command_output(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
  ::pclose(pipe);
  return out;
}

HostProcess::HostProcess(HostOptions options) : options_(std::move(options)) {
  // The number is the test's own process id, so test processes that share a data folder get
  // separate sockets.
  socket_path_ = options_.data_home / ("control-" + std::to_string(::getpid()) + ".sock");
  output_path_ = options_.data_home / "host-output.log";
  fs::remove(socket_path_);
  pid_ = spawn(options_, {{"TOVIK_TEST_CONTROL_SOCKET", socket_path_.string()}}, output_path_);
}

HostProcess::~HostProcess() {
  if (control_ >= 0) ::close(control_);
  if (running()) {
    ::kill(pid_, SIGTERM);
    // Giving up after three seconds means the child is not yet reaped and pid_ is still its id,
    // which the kill and the final wait rely on.
    if (!wait_exit(std::chrono::seconds(3))) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status_, 0);
    }
  }
}

bool HostProcess::running() {
  if (pid_ < 0) return false;
  int status = 0;
  const pid_t done = ::waitpid(pid_, &status, WNOHANG);
  if (done == pid_) {
    // An exit status can be collected only once, so it is kept for wait_exit. Clearing the id
    // stops later calls from signalling an unrelated process that has been given the same number.
    status_ = status;
    pid_ = -1;
    return false;
  }
  return true;
}

// Empty while the host still runs, its exit code after a normal exit, and -1 if a signal ended it.
std::optional<int> HostProcess::wait_exit(std::chrono::milliseconds timeout) {
  if (!eventually([&] { return !running(); }, timeout)) return std::nullopt;
  return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

bool HostProcess::connect() {
  if (control_ >= 0) return true;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_path_.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return false;
  }
  control_ = fd;
  return true;
}

std::optional<boost::json::value> HostProcess::request(const boost::json::object& message) {
  // Also stops waiting when the host exits, so a crash at startup does not cost the full minute;
  // the missing socket then tells the two outcomes apart.
  if (!eventually([&] { return connect() || !running(); }, host_patience) || control_ < 0) {
    return std::nullopt;  // the host is gone or never listened; callers report it
  }
  const auto lost = [&] {
    // The host ended or restarted; the next request connects again.
    ::close(control_);
    control_ = -1;
    pending_.clear();
    return std::nullopt;
  };
  const std::string line = boost::json::serialize(message) + "\n";
  // Without MSG_NOSIGNAL, writing to a host that has ended would raise SIGPIPE and kill the test
  // process.
  if (::send(control_, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) return lost();
  const auto deadline = std::chrono::steady_clock::now() + host_patience;
  while (pending_.find('\n') == std::string::npos) {
    pollfd readable{control_, POLLIN, 0};
    // Recomputed on each round, so an answer arriving in small pieces cannot stretch the overall
    // limit.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) <= 0) {
      ADD_FAILURE() << "no answer from the host to " << line;
      return std::nullopt;
    }
    char buffer[65536];
    const ssize_t got = ::read(control_, buffer, sizeof buffer);
    if (got <= 0) return lost();
    pending_.append(buffer, static_cast<std::size_t>(got));
  }
  const auto end = pending_.find('\n');
  const std::string answer = pending_.substr(0, end);
  pending_.erase(0, end + 1);
  return boost::json::parse(answer);
}

// Both kinds of failure are recorded in the running test and give null, the same value a script
// may return itself.
boost::json::value HostProcess::eval(std::string_view body, std::string_view window) {
  auto answer = request(boost::json::object{{"window", window}, {"script", body}});
  if (!answer) {
    ADD_FAILURE() << "the host did not answer; its output:\n" << output() << "\nscript:\n" << body;
    return nullptr;
  }
  const auto& object = answer->as_object();
  if (!object.at("ok").as_bool()) {
    ADD_FAILURE() << "script failed: " << object.at("error") << "\n" << body;
    return nullptr;
  }
  return object.at("value");
}

Invoked HostProcess::invoke(std::string_view command, const boost::json::object& args, std::string_view window) {
  // The rejection is caught inside the page, so a failing command comes back as ok = false and not
  // as a test failure. Serialising the name and arguments turns them into properly quoted script
  // literals.
  const std::string body = "try { return {ok: true, value: await window.__TOVIK_HOST__.invoke(" +
                           boost::json::serialize(boost::json::value(command)) + ", " + boost::json::serialize(args) +
                           ")}; } catch (e) { return {ok: false, error: String(e && e.message)}; }";
  const boost::json::value answer = eval(body, window);
  Invoked out;
  if (!answer.is_object()) return out;
  out.ok = answer.as_object().at("ok").as_bool();
  if (out.ok) {
    // The value may be absent, because JSON cannot carry undefined; it is then taken as null.
    const auto* value = answer.as_object().if_contains("value");
    out.value = value ? *value : boost::json::value(nullptr);
  } else {
    out.error = std::string(answer.as_object().at("error").as_string());
  }
  return out;
}

// The script returns without awaiting the command, and the empty catch keeps a later rejection
// from going unhandled. The answer is ignored, so losing the host here is no failure.
void HostProcess::invoke_and_let_go(std::string_view command, std::string_view window) {
  request(boost::json::object{
      {"window", window},
      {"script", "window.__TOVIK_HOST__.invoke(" + boost::json::serialize(boost::json::value(command)) +
                     ").catch(() => {}); return true;"}});
}

void HostProcess::wait_for_page(std::string_view window) {
  const bool ready = eventually(
      [&] {
        // Uses request directly because eval would record a failure for each try made before the
        // page is ready.
        const auto answer = request(boost::json::object{
            {"window", window},
            {"script", "return document.readyState === 'complete' && typeof window.__TOVIK_HOST__ === 'object';"}});
        return (answer && answer->as_object().at("ok").as_bool() && answer->as_object().at("value") == true) ||
               !running();
      },
      host_patience);
  ASSERT_TRUE(ready && running()) << "the " << window << " page did not load; host output:\n" << output();
}

std::optional<std::uint64_t> HostProcess::xid(std::string_view window) {
  auto answer = request(boost::json::object{{"window", window}, {"op", "xid"}});
  if (!answer || !answer->as_object().at("value").is_number()) return std::nullopt;
  return answer->as_object().at("value").to_number<std::uint64_t>();
}

std::string HostProcess::log() const { return read_file(data_folder() / "logs" / "tovik.log"); }

std::string HostProcess::output() const { return read_file(output_path_); }

// Reaps the child itself, since no HostProcess owns it, and kills one that outlasts the timeout so
// that none is left behind.
std::optional<int> run_second_launch(const HostOptions& options, std::chrono::milliseconds timeout) {
  const fs::path output = options.data_home / "second-launch.log";
  const pid_t pid = spawn(options, {}, output);
  int status = 0;
  const bool ended = eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, timeout);
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return std::nullopt;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace tovik_app::test
