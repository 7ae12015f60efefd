/*
 * Runs the real server binary as a child process and collects what it prints through a pipe. Both
 * ways to run it go through spawn_server: TestServer waits for the listening line, then leaves the
 * pipe to a reader thread until its destructor kills the child, while run_server_to_exit reads
 * until the output ends or time runs out. TestServer's collected text is shared with the reader
 * thread, so it is locked once that thread runs.
 */
#include "tests/support/server_process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/value_to.hpp>
#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <random>

namespace tovik::test {
namespace {

// Starts the server with `env` as its whole environment, standard output and error into one pipe.
pid_t spawn_server(const EnvList& env, const std::filesystem::path& working_dir, int& output_fd,
                   std::optional<std::size_t> descriptor_limit = std::nullopt) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return -1;
  std::vector<std::string> entries;
  for (const auto& [name, value] : env) entries.push_back(name + "=" + value);
  // These pointers lead into the strings of entries, so they are taken only after the last
  // push_back, which could have moved the strings.
  std::vector<char*> envp;
  for (auto& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string binary = server_binary();

  // All allocation is done by now: the test process may have other threads, and a child forked
  // from it should not touch the heap before execve.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipe_fds[1], STDOUT_FILENO);
    ::dup2(pipe_fds[1], STDERR_FILENO);
    if (::chdir(working_dir.c_str()) != 0) ::_exit(127);
    if (descriptor_limit) {
      const rlimit limit{*descriptor_limit, *descriptor_limit};
      if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(127);
    }
    char* argv[] = {binary.data(), nullptr};
    ::execve(binary.c_str(), argv, envp.data());
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  // The parent's write end is closed by now, so read reports the end once the server's side has
  // closed its copies.
  output_fd = pipe_fds[0];
  return pid;
}

// Does a single read; at the end of the output or on an error out stays as it was, which callers
// detect by comparing sizes.
void append_from(int fd, std::string& out) {
  char chunk[4096];
  auto got = ::read(fd, chunk, sizeof chunk);
  if (got > 0) out.append(chunk, static_cast<std::size_t>(got));
}

EnvList base_env() {
  EnvList env;
  if (const char* path = std::getenv("PATH")) env.emplace_back("PATH", path);
  return env;
}

// Replaces the value in place, so a name occurs once and the last call for it wins.
void set_env(EnvList& env, const std::string& name, const std::string& value) {
  for (auto& [key, existing] : env) {
    if (key == name) {
      existing = value;
      return;
    }
  }
  env.emplace_back(name, value);
}

}  // namespace

std::string server_binary() {
  const char* binary = std::getenv("TOVIK_SERVER_BIN");
  return binary ? binary : "build/server/tovik-server";
}

std::uint16_t free_port() {
  // Below the kernel's range for outgoing connections: a port from that range (what binding port 0
  // hands out) can be taken by any connection made before the caller's server binds it.
  unsigned outgoing_low = 32768;
  if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); range) range >> outgoing_low;
  const unsigned low = 10000;
  // With outgoing_low at 32768, high is 32767 and the ports drawn are 10000 to 32766. The max
  // keeps the span at 1000 or more, so the modulo below never divides by zero.
  const unsigned high = std::max(low + 1000, outgoing_low - 1);
  static std::mt19937 random(std::random_device{}());
  for (;;) {
    const auto port = static_cast<std::uint16_t>(low + random() % (high - low));
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    if (free) return port;
  }
}

TempDir::TempDir() {
  std::random_device random;
  auto base = std::filesystem::temp_directory_path();
  // create_directory returns false when the folder already exists, so another number is drawn
  // rather than sharing it.
  do {
    path_ = base / ("tovik-test-" + std::to_string(random()));
  } while (!std::filesystem::create_directory(path_));
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

TestServer::TestServer(EnvList extra_env, std::optional<std::size_t> descriptor_limit) {
  EnvList env = base_env();
  // The server takes a free port itself (PORT=0) and names it in its listening line: a port picked
  // here and released before the server binds it could be taken by any other test's connection.
  constexpr std::string_view listening_line = "Tovik server listening on ";
  for (int attempt = 0; attempt < 3 && pid_ < 0; ++attempt) {
    set_env(env, "HOST", "127.0.0.1");
    set_env(env, "PORT", "0");
    set_env(env, "DATABASE_URL", "sqlite:" + database_path() + "?mode=rwc");
    set_env(env, "UPLOADS_DIR", (dir() / "uploads").string());
    set_env(env, "JWT_SECRET", std::string(jwt_secret));
    for (const auto& [name, value] : extra_env) set_env(env, name, value);

    pid_t pid = spawn_server(env, dir(), output_fd_, descriptor_limit);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::string seen;
    bool listening = false;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd waiting{output_fd_, POLLIN, 0};
      // Waits at most 200 ms at a time so that the deadline is checked even when the server prints
      // nothing.
      if (::poll(&waiting, 1, 200) > 0) {
        auto before = seen.size();
        append_from(output_fd_, seen);
        if (seen.size() == before) break;  // the server closed its output: it ended
      }
      if (const auto at = seen.find(listening_line); at != std::string::npos) {
        const auto end = seen.find('\n', at);
        if (end == std::string::npos) continue;  // the rest of the line is still to come
        const auto colon = seen.rfind(':', end);  // "host:port"
        listening = std::from_chars(seen.data() + colon + 1, seen.data() + end, port_).ec == std::errc();
        break;
      }
    }
    output_ = seen;
    if (listening) {
      // pid_ is set only for a server that is listening; until then it stays -1, which the loop,
      // the destructor and running() take as no server.
      pid_ = pid;
      break;
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ::close(output_fd_);
    output_fd_ = -1;
  }
  if (pid_ < 0) {
    ADD_FAILURE() << "tovik-server did not start; output:\n" << output_;
    return;
  }
  // Keeps draining the pipe, since a full one would block the server's writes. The read happens
  // outside the lock, so output() need not wait while the server is quiet.
  reader_ = std::thread([this] {
    for (;;) {
      char chunk[4096];
      auto got = ::read(output_fd_, chunk, sizeof chunk);
      if (got <= 0) return;
      std::lock_guard lock(output_mutex_);
      output_.append(chunk, static_cast<std::size_t>(got));
    }
  });
}

TestServer::~TestServer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  // The kill above closes the server's end of the pipe, which ends the reader's loop; the
  // descriptor is closed only after the join, when nothing reads it any more.
  if (reader_.joinable()) reader_.join();
  if (output_fd_ >= 0) ::close(output_fd_);
}

std::string TestServer::output() const {
  std::lock_guard lock(output_mutex_);
  return output_;
}

bool TestServer::running() const {
  if (pid_ <= 0) return false;
  int status = 0;
  return ::waitpid(pid_, &status, WNOHANG) == 0;
}

RegisteredUser register_user(const TestServer& server, std::string_view username, const HeaderList& headers) {
  RegisteredUser user;
  user.username = std::string(username);
  // The username goes into the JSON unescaped, so it must hold no quotes or backslashes.
  const std::string body = R"({"username":")" + user.username + R"(","password":"correct-horse-42","email":")" +
                           user.username + R"(@example.com"})";
  auto response = server.post_json("/api/v1/auth/register", body, headers);
  if (response.status != 200 && response.status != 201) {
    ADD_FAILURE() << "registering " << username << " answered " << response.status << ": " << response.body;
    return user;
  }
  boost::system::error_code ec;
  auto answer = boost::json::parse(response.body, ec);
  if (ec || !answer.is_object()) {
    ADD_FAILURE() << "registration answer is not JSON: " << response.body;
    return user;
  }
  user.token = boost::json::value_to<std::string>(answer.at("token"));
  user.id = boost::json::value_to<std::string>(answer.at("user").at("id"));
  return user;
}

ProcessResult run_server_to_exit(const EnvList& env, const std::filesystem::path& working_dir,
                                 std::chrono::milliseconds timeout) {
  ProcessResult result;
  int output_fd = -1;
  pid_t pid = spawn_server(env, working_dir, output_fd);
  if (pid < 0) return result;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      break;
    }
    pollfd waiting{output_fd, POLLIN, 0};
    // A timeout or an interrupted poll goes back to the top, where the time left is worked out
    // again.
    if (::poll(&waiting, 1, static_cast<int>(left.count())) <= 0) continue;
    auto before = result.output.size();
    append_from(output_fd, result.output);
    if (result.output.size() == before) break;
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(output_fd);
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

}  // namespace tovik::test
