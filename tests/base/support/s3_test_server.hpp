/*
 * Runs a Node script as a child process and learns its port from what the child prints. The
 * constructor makes a temporary folder, spawns the child with its standard output on a pipe and
 * waits for the port line; the destructor kills the child and deletes the folder. If no port line
 * comes, the port stays 0, so a test must check started() before it uses the endpoint.
 */
#pragma once

// Starts the loopback S3-compatible server of tests/node (s3rver) for one test and stops it after.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace tovik::testing {

class S3TestServer {
 public:
  static constexpr const char* bucket = "media";
  static constexpr const char* access_key = "S3RVER";  // the server's built-in account
  static constexpr const char* secret_key = "S3RVER";

  // The build names the folder: __FILE__ may be relative to the compiler's directory (ccache's
  // base directory rewrites paths), which is not where the suites run.
  static std::filesystem::path node_dir() { return TOVIK_TEST_NODE_DIR; }
  static bool installed() { return std::filesystem::exists(node_dir() / "node_modules" / "s3rver"); }

  S3TestServer() {
    // The process id separates test programs running side by side, and the counter separates
    // objects within one program.
    dir_ = std::filesystem::temp_directory_path() /
           ("tovik-s3-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
    std::filesystem::create_directories(dir_ / "data");
    log_ = dir_ / "requests.log";
    int out[2];
    if (::pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const std::string script = (node_dir() / "s3_server.js").string();
    const std::string data = (dir_ / "data").string();
    const std::string log = log_.string();
    // The argument list holds bare pointers into the strings above, so those must live until the
    // spawn call returns.
    std::vector<char*> argv{const_cast<char*>("node"), const_cast<char*>(script.c_str()),
                            const_cast<char*>(data.c_str()), const_cast<char*>(log.c_str()),
                            const_cast<char*>(bucket), nullptr};
    if (posix_spawnp(&pid_, "node", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // The parent's write end is closed by now. Were it open, a child that died early would give no
    // end of file and this would wait out the full deadline.
    port_ = read_port(out[0]);
    ::close(out[0]);
  }

  ~S3TestServer() {
    // The check matters: kill with -1 would signal every process the user may signal.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  S3TestServer(const S3TestServer&) = delete;
  S3TestServer& operator=(const S3TestServer&) = delete;

  bool started() const { return port_ != 0; }
  std::uint16_t port() const { return port_; }
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // One JSON object per request, in arrival order.
  std::vector<std::string> request_log() const {
    // A log that does not exist yet gives an empty list.
    std::vector<std::string> lines;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  static int& counter() {
    static int value = 0;
    return value;
  }

  static std::uint16_t read_port(int fd) {
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (text.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      // Waits in steps of 200 ms so that a silent child cannot hold the loop past its 20 seconds.
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char buffer[256];
      const auto n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
    }
    const auto at = text.find("PORT ");
    // For "PORT 4568" the number starts 5 characters in, and stoul stops at the line break after
    // it.
    return at == std::string::npos ? 0 : static_cast<std::uint16_t>(std::stoul(text.substr(at + 5)));
  }

  std::filesystem::path dir_;
  std::filesystem::path log_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace tovik::testing
